// The Python face of the Turbid domains: the sample-budget limit, the identifier
// exhaustion self-test, and per backend the sampling preflight and the queries
// of the committed domain table (revisions, sample tables, scene relations).
#include <pybind11/pybind11.h>

#include <atomic>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "module/registration.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_dicts.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_parallel_chunks.hpp"
#include "turbid/turbid_relations_install.hpp"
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

py::dict residency_to_dict(const backend::TurbidResidencyDiagnostics& record) {
    py::list domains;
    for (const backend::TurbidResidentBufferDiagnostics& entry : record.domains) {
        py::dict d;
        d["domain_id"] = entry.id;
        d["resident_revision"] = entry.resident_revision;
        d["buffer_generation_id"] = entry.buffer_generation_id;
        domains.append(d);
    }
    py::dict counters;
    counters["allocation_count"] = record.counters.allocation_count;
    counters["upload_count"] = record.counters.upload_count;
    counters["free_count"] = record.counters.free_count;
    counters["generation_count"] = record.counters.generation_count;
    counters["commit_count"] = record.counters.commit_count;
    py::dict out;
    out["domains"] = domains;
    out["counters"] = counters;
    return out;
}

// The tail every domain-changing body shares: its own checkpoint, then the
// commit of the whole table copy with every domain id it holds.
template <typename Manager>
void commit_domain_copy(Manager& scene, backend::TurbidDomainStorage&& copy) {
    scene.fail_turbid_commit_if("packaging");
    const std::vector<uint64_t> touched = backend::sorted_turbid_domain_ids(copy);
    scene.commit_turbid_domains(std::move(copy), touched);
}

py::dict as_dict(const py::handle& value) { return py::dict(py::reinterpret_borrow<py::object>(value)); }

void install_relations(backend::TurbidDomainStorage& copy, const py::handle& relations) {
    backend::install_turbid_scene_relations(copy, turbid_scene_relations_from_dict(as_dict(relations)));
}

// The batch on one table copy: every description through the build core, then
// exactly the batch's domains kept, relations installed or synthesized and their
// coverage proved. Lifecycles and domain ids come back in description order.
std::vector<backend::TurbidDomainLifecycle> build_turbid_domain_batch(backend::TurbidDomainStorage& copy,
                                                                      const py::sequence& descriptions,
                                                                      const py::object& scene_relations,
                                                                      const backend::TurbidPoolSampler& sampler,
                                                                      std::vector<uint64_t>& batch_ids) {
    const size_t count = py::len(descriptions);
    std::vector<backend::TurbidDomainLifecycle> lifecycles;
    lifecycles.reserve(count);
    batch_ids.reserve(count);
    bool relations_supplied = false;
    if (!scene_relations.is_none()) {
        install_relations(copy, scene_relations);
        relations_supplied = true;
    }
    for (size_t i = 0; i < count; ++i) {
        const py::object item = descriptions[i];
        if (!py::isinstance<py::dict>(item))
            throw py::type_error("Turbid batch description " + std::to_string(i) + " must be a dict");
        const py::dict description = item.cast<py::dict>();
        if (description.contains("scene_relations")) {
            if (relations_supplied) throw py::value_error("Turbid scene relations must be supplied once per batch");
            install_relations(copy, description["scene_relations"]);
            relations_supplied = true;
        }
        const py::dict config = as_dict(description["config"]);
        const py::dict request = as_dict(description["request"]);
        const ParsedTurbidSceneDescription parsed = turbid_domain_request_from_dict(request, config);
        const backend::TurbidDomainLifecycle lifecycle = backend::build_turbid_domain(copy, parsed.request, sampler);
        batch_ids.push_back(lifecycle.domain_id);
        lifecycles.push_back(lifecycle);
    }
    copy.retain_domains(batch_ids);
    if (!relations_supplied && copy.relations.owners.empty()) backend::synthesize_turbid_relations(copy);
    backend::check_turbid_relation_coverage(copy);
    return lifecycles;
}

py::list build_turbid_domains_embree_body(EmbreeSceneManager& scene, const py::sequence& descriptions,
                                          const py::object& scene_relations, const TurbidDomainTags& tags) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    std::vector<uint64_t> batch_ids;
    // One OpenMP team samples every domain of the batch: on a loaded machine a
    // team per domain costs more than the sampling.
    const std::vector<backend::TurbidDomainLifecycle> lifecycles = turbid::in_one_team([&] {
        return build_turbid_domain_batch(copy, descriptions, scene_relations, backend::debug_turbid_samples_embree,
                                         batch_ids);
    });
    py::list result;
    for (const backend::TurbidDomainLifecycle& lifecycle : lifecycles)
        result.append(turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency));
    scene.fail_turbid_commit_if("packaging");
    scene.commit_turbid_domains(std::move(copy), batch_ids);
    return result;
}

py::dict build_turbid_domain_embree_body(EmbreeSceneManager& scene, const py::dict& request, const py::dict& config,
                                         const TurbidDomainTags& tags) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const ParsedTurbidSceneDescription parsed = turbid_domain_request_from_dict(request, config);
    const backend::TurbidDomainLifecycle lifecycle = backend::build_turbid_domain_embree(copy, parsed.request);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_domain_copy(scene, std::move(copy));
    return result;
}

py::dict extend_turbid_samples_embree_body(EmbreeSceneManager& scene, uint64_t domain_id, const py::dict& config,
                                           const TurbidDomainTags& tags) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const backend::TurbidSamplingConfig parsed = turbid_sampling_config_from_dict(config);
    const backend::TurbidDomainLifecycle lifecycle =
        backend::extend_turbid_domain_samples(copy, domain_id, parsed, backend::debug_turbid_samples_embree);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_domain_copy(scene, std::move(copy));
    return result;
}

void bind_embree_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kEmbreeTurbidDomainTags;
    m.def(
        "_preflight_turbid_sampling_embree",
        [](EmbreeSceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); },
        py::arg("scene"), py::arg("config"));
    m.def("_set_turbid_commit_failure_embree", [](EmbreeSceneManager& scene, const std::string& name) {
        scene.armed_turbid_commit_failure = name;
    });
    m.def("_debug_turbid_residency_embree", [](EmbreeSceneManager& scene) {
        SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
        return residency_to_dict(scene.turbid_residency_diagnostics());
    });
    m.def(
        "_build_turbid_domains_embree",
        [tags](EmbreeSceneManager& scene, const py::sequence& descriptions, const py::object& scene_relations) {
            return build_turbid_domains_embree_body(scene, descriptions, scene_relations, tags);
        },
        py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_embree",
        [tags](EmbreeSceneManager& scene, const py::dict& request, const py::dict& config) {
            return build_turbid_domain_embree_body(scene, request, config, tags);
        },
        py::arg("scene"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_embree",
        [tags](EmbreeSceneManager& scene, uint64_t domain_id, const py::dict& config) {
            return extend_turbid_samples_embree_body(scene, domain_id, config, tags);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("config"));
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
