// _debug_turbid_samples_embree: one run of the CPU leaf-area sampler on a
// description, nothing kept.
#include <pybind11/pybind11.h>

#include <string>

#include "embree/embree_scene_manager.hpp"
#include "module/embree_bindings.hpp"
#include "module/required_objects.hpp"
#include "module/turbid_description_parsing.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::module {

namespace {

py::dict debug_turbid_samples_embree_body(const py::dict& request, const std::string& quality, uint64_t seed,
                                          uint32_t sample_budget, uint64_t max_candidates) {
    const ParsedTurbidSceneDescription parsed =
        parse_turbid_scene_description(request, quality, seed, sample_budget, max_candidates);
    const backend::TurbidSamplingDebugResult result = backend::debug_turbid_samples_embree(parsed.request);
    return wrap_sampling_debug_payload(turbid_samples_to_dict(result), result.identity);
}

}  // namespace

void bind_embree_turbid_debug_functions(pybind11::module_& m) {
    m.def(
        "_debug_turbid_samples_embree",
        [](embree::EmbreeSceneManager* scene, const py::dict& request, const std::string& quality, uint64_t seed,
           uint32_t sample_budget, uint64_t max_candidates) {
            required(scene, "_debug_turbid_samples_embree");  // not read, but a scene must be given
            return debug_turbid_samples_embree_body(request, quality, seed, sample_budget, max_candidates);
        },
        py::arg("scene"), py::arg("request"), py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
        py::arg("max_candidates") = 0);
}

}  // namespace qaro::module
