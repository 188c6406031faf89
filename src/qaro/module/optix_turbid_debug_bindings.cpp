// _debug_turbid_samples_optix: one run of the CUDA leaf-area sampler of a PTX
// file on a description, nothing kept; the scene is not read.
#include <pybind11/pybind11.h>

#include <string>

#include "module/optix_bindings.hpp"
#include "module/required_objects.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "optix/turbid_sampler.hpp"

namespace qaro::module {

void bind_optix_turbid_debug_function(py::module_& m) {
    m.def(
        "_debug_turbid_samples_optix",
        [](OptiXContext* context, SceneManager* scene, const std::string& ptx_path, const py::dict& request,
           const std::string& quality, uint64_t seed, uint32_t sample_budget, uint64_t max_candidates) {
            OptiXContext& device = required(context, "_debug_turbid_samples_optix");
            required(scene, "_debug_turbid_samples_optix");  // not read, but a scene must be given
            return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                             backend::optix_turbid_pool_sampler(device, ptx_path));
        },
        py::arg("context"), py::arg("scene"), py::arg("ptx_path"), py::arg("request"), py::arg("quality"),
        py::arg("seed"), py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
}

}  // namespace qaro::module
