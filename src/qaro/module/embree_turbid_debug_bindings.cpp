// _debug_turbid_samples_embree: one run of the CPU leaf-area sampler on a
// description, nothing kept.
#include <pybind11/pybind11.h>

#include <string>

#include "embree/embree_scene_manager.hpp"
#include "module/embree_bindings.hpp"
#include "module/required_objects.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::module {

void bind_embree_turbid_debug_functions(pybind11::module_& m) {
    m.def(
        "_debug_turbid_samples_embree",
        [](embree::EmbreeSceneManager* scene, const py::dict& request, const std::string& quality, uint64_t seed,
           uint32_t sample_budget, uint64_t max_candidates) {
            required(scene, "_debug_turbid_samples_embree");  // not read, but a scene must be given
            return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                             backend::debug_turbid_samples_embree);
        },
        py::arg("scene"), py::arg("request"), py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
        py::arg("max_candidates") = 0);
}

}  // namespace qaro::module
