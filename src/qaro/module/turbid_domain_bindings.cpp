// The Python face of the Turbid domains: the sample-budget limit, the identifier
// exhaustion self-test, and per backend the sampling preflight and the queries
// of the committed domain table (revisions, sample tables, scene relations).
#include <pybind11/pybind11.h>

#include <atomic>
#include <limits>

#include "embree/embree_scene_manager.hpp"
#include "module/registration.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_dicts.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid/turbid_ids.hpp"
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

uint32_t preflight_turbid_sampling(const py::dict& config) {
    turbid_sampling_config_from_dict(config);
    return backend::kTurbidMaxSampleBudget;
}

void bind_embree_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kEmbreeTurbidDomainTags;
    m.def(
        "_preflight_turbid_sampling_embree",
        [](EmbreeSceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); },
        py::arg("scene"), py::arg("config"));
    m.def("_turbid_domain_revisions_embree", [tags](EmbreeSceneManager& scene, uint64_t domain_id) {
        SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
        return turbid_domain_lifecycle_to_dict(backend::turbid_domain_lifecycle(scene.turbid_domains, domain_id),
                                               tags.backend, tags.executor, tags.residency);
    });
    m.def("_debug_turbid_domain_samples_embree", [](EmbreeSceneManager& scene, uint64_t domain_id) {
        SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
        return turbid_samples_to_dict(scene.turbid_domains.resident(domain_id).sample_pool);
    });
    m.def("_debug_turbid_scene_relations_embree", [](EmbreeSceneManager& scene) {
        SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
        return turbid_scene_relations_to_dict(scene.turbid_domains.relations);
    });
}

}  // namespace

void bind_turbid_domain_functions(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = backend::kTurbidMaxSampleBudget;
    m.def("_test_turbid_domain_id_exhaustion", &turbid_domain_id_exhaustion_report);
    bind_embree_domain_functions(m);
}

}  // namespace qaro::module
