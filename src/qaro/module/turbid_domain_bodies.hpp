#pragma once
// The bodies of the Turbid domain functions, written once for every backend's
// scene manager: each changing body copies the scene's domain table, builds on
// the copy with the backend's sampler, builds its result, passes "packaging"
// and hands the copy to the scene's commit; the queries read the committed
// table in place.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_domain_dicts.hpp"
#include "module/turbid_sample_tables.hpp"
#include "turbid/turbid_domain_build.hpp"

namespace qaro::module {

namespace py = pybind11;

// Access to a scene for the length of a body: the CPU scene may be shared with
// threads that run without the interpreter lock, the GPU scenes (Vulkan, OptiX)
// are only used under it.
template <typename Manager>
struct TurbidSceneAccess {
    TurbidSceneAccess(Manager&, SceneAccess) {}
};

template <>
struct TurbidSceneAccess<embree::EmbreeSceneManager> {
    TurbidSceneAccess(embree::EmbreeSceneManager& scene, SceneAccess mode) : lock(scene.access_mutex(), mode) {}
    SceneAccessLock lock;
};

py::dict turbid_residency_to_dict(const backend::TurbidResidencyDiagnostics& record);

// The batch on one table copy: every description through the build core, then
// exactly the batch's domains kept, relations installed or synthesized and their
// coverage proved. Lifecycles and domain ids come back in description order.
std::vector<backend::TurbidDomainLifecycle> build_turbid_domain_batch(backend::TurbidDomainStorage& copy,
                                                                      const py::sequence& descriptions,
                                                                      const py::object& scene_relations,
                                                                      const backend::TurbidPoolSampler& sampler,
                                                                      std::vector<uint64_t>& batch_ids);

template <typename Manager>
py::list build_turbid_domains_body(Manager& scene, const py::sequence& descriptions, const py::object& scene_relations,
                                   const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    std::vector<uint64_t> batch_ids;
    const std::vector<backend::TurbidDomainLifecycle> lifecycles =
        build_turbid_domain_batch(copy, descriptions, scene_relations, sampler, batch_ids);
    py::list result;
    for (const backend::TurbidDomainLifecycle& lifecycle : lifecycles)
        result.append(turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency));
    scene.fail_turbid_commit_if("packaging");
    scene.commit_turbid_domains(std::move(copy), batch_ids);  // description order, repeats kept
    return result;
}

// The tail of the single build and the extension: the checkpoint, then the
// commit of the whole copy with every domain id it holds.
template <typename Manager>
void commit_turbid_domain_copy(Manager& scene, backend::TurbidDomainStorage&& copy) {
    scene.fail_turbid_commit_if("packaging");
    const std::vector<uint64_t> touched = backend::sorted_turbid_domain_ids(copy);
    scene.commit_turbid_domains(std::move(copy), touched);
}

template <typename Manager>
py::dict build_turbid_domain_body(Manager& scene, const py::dict& request, const py::dict& config,
                                  const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const ParsedTurbidSceneDescription parsed = turbid_domain_request_from_dict(request, config);
    const backend::TurbidDomainLifecycle lifecycle = backend::build_turbid_domain(copy, parsed.request, sampler);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_turbid_domain_copy(scene, std::move(copy));
    return result;
}

template <typename Manager>
py::dict extend_turbid_samples_body(Manager& scene, uint64_t domain_id, const py::dict& config,
                                    const backend::TurbidPoolSampler& sampler, const TurbidDomainTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    backend::TurbidDomainStorage copy = scene.turbid_domains;
    const backend::TurbidSamplingConfig parsed = turbid_sampling_config_from_dict(config);
    const backend::TurbidDomainLifecycle lifecycle =
        backend::extend_turbid_domain_samples(copy, domain_id, parsed, sampler);
    py::dict result = turbid_domain_lifecycle_to_dict(lifecycle, tags.backend, tags.executor, tags.residency);
    commit_turbid_domain_copy(scene, std::move(copy));
    return result;
}

template <typename Manager>
py::dict turbid_residency_body(Manager& scene) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_residency_to_dict(scene.turbid_residency_diagnostics());
}

template <typename Manager>
py::dict turbid_domain_revisions_body(Manager& scene, uint64_t domain_id, const TurbidDomainTags& tags) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_domain_lifecycle_to_dict(backend::turbid_domain_lifecycle(scene.turbid_domains, domain_id),
                                           tags.backend, tags.executor, tags.residency);
}

template <typename Manager>
py::dict turbid_domain_samples_body(Manager& scene, uint64_t domain_id) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_samples_to_dict(scene.turbid_domains.resident(domain_id).sample_pool);
}

template <typename Manager>
py::dict turbid_scene_relations_body(Manager& scene) {
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_scene_relations_to_dict(scene.turbid_domains.relations);
}

// The sampling configuration is read and checked; the result is the budget limit.
uint32_t preflight_turbid_sampling(const py::dict& config);

// The first three domain functions of a backend: the sampling preflight, the
// fault arming and the residency report.
template <typename Manager>
void bind_turbid_domain_checks(py::module_& m, const std::string& suffix) {
    m.def(
        ("_preflight_turbid_sampling" + suffix).c_str(),
        [](Manager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    m.def(("_set_turbid_commit_failure" + suffix).c_str(),
          [](Manager& scene, const std::string& name) { scene.armed_turbid_commit_failure = name; });
    m.def(("_debug_turbid_residency" + suffix).c_str(), &turbid_residency_body<Manager>);
}

// The last three: the queries of the committed table.
template <typename Manager>
void bind_turbid_domain_queries(py::module_& m, const std::string& suffix, const TurbidDomainTags& tags) {
    m.def(("_turbid_domain_revisions" + suffix).c_str(), [tags](Manager& scene, uint64_t domain_id) {
        return turbid_domain_revisions_body(scene, domain_id, tags);
    });
    m.def(("_debug_turbid_domain_samples" + suffix).c_str(), &turbid_domain_samples_body<Manager>);
    m.def(("_debug_turbid_scene_relations" + suffix).c_str(), &turbid_scene_relations_body<Manager>);
}

// The nine domain functions of a GPU backend, whose building functions take the
// device context and the sampling kernel file (`artifact`) and sample with
// `sampler_of(context, artifact)`.
template <typename Context, typename Manager, backend::TurbidPoolSampler (*sampler_of)(Context&, const std::string&)>
void bind_device_turbid_domain_functions(py::module_& m, const std::string& suffix, const TurbidDomainTags& tags) {
    bind_turbid_domain_checks<Manager>(m, suffix);
    m.def(
        ("_build_turbid_domains" + suffix).c_str(),
        [tags](Context& context, Manager& scene, const std::string& artifact, const py::sequence& descriptions,
               const py::object& scene_relations) {
            return build_turbid_domains_body(scene, descriptions, scene_relations, sampler_of(context, artifact),
                                             tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        ("_build_turbid_domain" + suffix).c_str(),
        [tags](Context& context, Manager& scene, const std::string& artifact, const py::dict& request,
               const py::dict& config) {
            return build_turbid_domain_body(scene, request, config, sampler_of(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        ("_extend_turbid_samples" + suffix).c_str(),
        [tags](Context& context, Manager& scene, const std::string& artifact, uint64_t domain_id,
               const py::dict& config) {
            return extend_turbid_samples_body(scene, domain_id, config, sampler_of(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    bind_turbid_domain_queries<Manager>(m, suffix, tags);
}


// One sampler run on a description, nothing kept: the sample table wrapped with
// the sampler's execution record.
py::dict debug_turbid_samples_body(const py::dict& request, const std::string& quality, uint64_t seed,
                                   uint32_t sample_budget, uint64_t max_candidates,
                                   const backend::TurbidPoolSampler& sampler);

}  // namespace qaro::module
