// The Python face of the Turbid domains: the sample-budget limit, the identifier
// exhaustion self-test, then per backend the nine domain functions (sampling
// preflight, fault arming, residency, batch and single builds, extension and
// the queries of the committed table).
#include "module/turbid_domain_bindings.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <limits>
#include <string>

#include "embree/embree_scene_manager.hpp"
#include "module/registration.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid/turbid_sampling_config.hpp"

namespace qaro::module {

namespace {

using embree::EmbreeSceneManager;

// Runs the identifier allocator on a counter of its own, two below the top.
py::dict turbid_domain_id_exhaustion_report() {
    std::atomic<uint64_t> counter{std::numeric_limits<uint64_t>::max() - 1};
    const uint64_t last_id = backend::allocate_turbid_id(counter);
    auto exhausted = [&] {
        try {
            backend::allocate_turbid_id(counter);
        } catch (const std::overflow_error&) {
            return true;
        }
        return false;
    };
    const bool first = exhausted();
    const bool second = exhausted();
    py::dict d;
    d["last_id"] = last_id;
    d["first_exhausted"] = first;
    d["second_exhausted"] = second;
    d["reused"] = counter.load() < std::numeric_limits<uint64_t>::max();
    return d;
}

void bind_embree_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kEmbreeTurbidDomainTags;
    const backend::TurbidPoolSampler sampler = backend::debug_turbid_samples_embree;
    bind_turbid_domain_checks<EmbreeSceneManager>(m, "_embree");
    m.def(
        "_build_turbid_domains_embree",
        [tags, sampler](EmbreeSceneManager& scene, const py::sequence& descriptions,
                        const py::object& scene_relations) {
            // One OpenMP team samples every domain of the batch: on a loaded
            // machine a team per domain costs more than the sampling.
            return turbid::in_one_team(
                [&] { return build_turbid_domains_body(scene, descriptions, scene_relations, sampler, tags); });
        },
        py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_embree",
        [tags, sampler](EmbreeSceneManager& scene, const py::dict& request, const py::dict& config) {
            return build_turbid_domain_body(scene, request, config, sampler, tags);
        },
        py::arg("scene"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_embree",
        [tags, sampler](EmbreeSceneManager& scene, uint64_t domain_id, const py::dict& config) {
            return extend_turbid_samples_body(scene, domain_id, config, sampler, tags);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("config"));
    bind_turbid_domain_queries<EmbreeSceneManager>(m, "_embree", tags);
}

}  // namespace

void bind_turbid_domain_functions(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = backend::kTurbidMaxSampleBudget;
    m.def("_test_turbid_domain_id_exhaustion", &turbid_domain_id_exhaustion_report);
    bind_embree_domain_functions(m);
    bind_optix_turbid_domain_functions(m);
    bind_vulkan_turbid_domain_functions(m);
}

}  // namespace qaro::module
