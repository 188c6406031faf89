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
#include "optix/scene_manager.hpp"
#include "optix/turbid_sampler.hpp"
#include "module/registration.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_scene_lock.hpp"
#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_dicts.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid/turbid_sampling.hpp"
#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_ids.hpp"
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

// The ids a batch commit names: the CPU commit takes the batch's own (a domain
// named twice counts once there); the device commits take every domain of the
// new table once, ascending.
std::vector<uint64_t> batch_commit_ids(EmbreeSceneManager&, const backend::TurbidDomainStorage&,
                                       std::vector<uint64_t>&& batch_ids) {
    return std::move(batch_ids);
}
std::vector<uint64_t> batch_commit_ids(SceneManager&, const backend::TurbidDomainStorage& copy,
                                       std::vector<uint64_t>&&) {
    return backend::sorted_turbid_domain_ids(copy);
}

template <typename Manager>
py::list build_turbid_domains_body(Manager& scene, const py::sequence& descriptions, const py::object& scene_relations,
                                   const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    std::vector<uint64_t> batch_ids;
    const std::vector<backend::TurbidDomainLifecycle> lifecycles =
        build_turbid_domain_batch(copy, descriptions, scene_relations, sampler, batch_ids);
    py::list result;
    for (const backend::TurbidDomainLifecycle& lifecycle : lifecycles)
        result.append(turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency));
    scene.fail_turbid_commit_if("packaging");
    std::vector<uint64_t> ids = batch_commit_ids(scene, copy, std::move(batch_ids));
    scene.commit_turbid_domains(std::move(copy), ids);
    return result;
}

template <typename Manager>
py::dict build_turbid_domain_body(Manager& scene, const py::dict& request, const py::dict& config,
                                  const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const ParsedTurbidSceneDescription parsed = turbid_domain_request_from_dict(request, config);
    const backend::TurbidDomainLifecycle lifecycle = backend::build_turbid_domain(copy, parsed.request, sampler);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_domain_copy(scene, std::move(copy));
    return result;
}

template <typename Manager>
py::dict extend_turbid_samples_body(Manager& scene, uint64_t domain_id, const py::dict& config,
                                    const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const backend::TurbidSamplingConfig parsed = turbid_sampling_config_from_dict(config);
    const backend::TurbidDomainLifecycle lifecycle =
        backend::extend_turbid_domain_samples(copy, domain_id, parsed, sampler);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_domain_copy(scene, std::move(copy));
    return result;
}

// The read-only queries and the arming, the same on every backend.
template <typename Manager>
void bind_domain_queries(py::module_& m, const char* suffix, const TurbidDomainTags& tags) {
    const std::string s(suffix);
    m.def(("_turbid_domain_revisions" + s).c_str(), [tags](Manager& scene, uint64_t domain_id) {
        const auto lock = scene_lock(scene, SceneAccess::read);
        return turbid_domain_lifecycle_to_dict(backend::turbid_domain_lifecycle(scene.turbid_domains, domain_id),
                                               tags.backend, tags.executor, tags.residency);
    });
    m.def(("_debug_turbid_domain_samples" + s).c_str(), [](Manager& scene, uint64_t domain_id) {
        const auto lock = scene_lock(scene, SceneAccess::read);
        return turbid_samples_to_dict(scene.turbid_domains.resident(domain_id).sample_pool);
    });
    m.def(("_debug_turbid_scene_relations" + s).c_str(), [](Manager& scene) {
        const auto lock = scene_lock(scene, SceneAccess::read);
        return turbid_scene_relations_to_dict(scene.turbid_domains.relations);
    });
}

template <typename Manager>
void bind_domain_checks(py::module_& m, const char* suffix) {
    const std::string s(suffix);
    m.def(
        ("_preflight_turbid_sampling" + s).c_str(),
        [](Manager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    m.def(("_set_turbid_commit_failure" + s).c_str(),
          [](Manager& scene, const std::string& name) { scene.armed_turbid_commit_failure = name; });
    m.def(("_debug_turbid_residency" + s).c_str(), [](Manager& scene) {
        const auto lock = scene_lock(scene, SceneAccess::read);
        return residency_to_dict(scene.turbid_residency_diagnostics());
    });
}

void bind_embree_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kEmbreeTurbidDomainTags;
    const backend::TurbidPoolSampler sampler = backend::debug_turbid_samples_embree;
    bind_domain_checks<EmbreeSceneManager>(m, "_embree");
    m.def(
        "_build_turbid_domains_embree",
        [tags, sampler](EmbreeSceneManager& scene, const py::sequence& descriptions, const py::object& relations) {
            return build_turbid_domains_body(scene, descriptions, relations, sampler, tags);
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
    bind_domain_queries<EmbreeSceneManager>(m, "_embree", tags);
}

// The GPU sampler of a call: the context and the PTX file go to the sampler unchanged.
backend::TurbidPoolSampler optix_sampler(OptiXContext& context, const std::string& artifact) {
    return [&context, artifact](const backend::TurbidSamplingDebugRequest& request) {
        return backend::debug_turbid_samples_optix(context, artifact, request);
    };
}

void bind_optix_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kOptixTurbidDomainTags;
    bind_domain_checks<SceneManager>(m, "_optix");
    m.def(
        "_build_turbid_domains_optix",
        [tags](OptiXContext& context, SceneManager& scene, const std::string& artifact, const py::sequence& descriptions,
               const py::object& relations) {
            return build_turbid_domains_body(scene, descriptions, relations, optix_sampler(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_optix",
        [tags](OptiXContext& context, SceneManager& scene, const std::string& artifact, const py::dict& request,
               const py::dict& config) {
            return build_turbid_domain_body(scene, request, config, optix_sampler(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_optix",
        [tags](OptiXContext& context, SceneManager& scene, const std::string& artifact, uint64_t domain_id,
               const py::dict& config) {
            return extend_turbid_samples_body(scene, domain_id, config, optix_sampler(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    bind_domain_queries<SceneManager>(m, "_optix", tags);
}

}  // namespace

void bind_turbid_domain_functions(py::module_& m) {
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = backend::kTurbidMaxSampleBudget;
    m.def("_test_turbid_domain_id_exhaustion", &turbid_domain_id_exhaustion_report);
    bind_embree_domain_functions(m);
    bind_optix_domain_functions(m);
}

}  // namespace qaro::module
