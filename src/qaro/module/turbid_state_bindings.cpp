// The Python face of Turbid states: build a resident domain's state from caller
// values, aggregate it per component (optionally with raw sample values), report
// state residency and run the weighted-reduction reference.
#include "module/turbid_state_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embree/turbid_commits.hpp"
#include "optix/scene_manager.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_scene_lock.hpp"
#include "module/turbid_state_codec.hpp"
#include "module/turbid_statistics_dicts.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::module {

namespace py = pybind11;

namespace {

using embree::EmbreeSceneManager;

// The texts one backend's state functions report.
struct TurbidStateTags {
    const char* backend;
    const char* state_executor;
    const char* reduction_executor;
    const char* weighted_executor;
};

constexpr TurbidStateTags kEmbreeStateTags{"embree", "embree.cpp.turbid_state", "embree.cpp.turbid_state_reduction",
                                           "embree.cpp.turbid_state_weighted_test"};
constexpr TurbidStateTags kOptixStateTags{"optix", "optix.cuda.turbid_state", "optix.cuda.turbid_state_reduction",
                                          "optix.cuda.turbid_state_weighted_test"};

// ---- what differs between the backends ----

void commit_states(EmbreeSceneManager& scene, backend::TurbidStateStorage&& staged) {
    embree::commit_embree_turbid_states(scene, std::move(staged));
}
void commit_states(SceneManager& scene, backend::TurbidStateStorage&& staged) {
    scene.commit_turbid_states(std::move(staged));
}

std::vector<backend::TurbidStateAggregate> aggregate_state(EmbreeSceneManager& scene,
                                                           const turbid::TurbidStateToken& token,
                                                           const std::vector<backend::TurbidStateField>& fields) {
    return backend::aggregate_turbid_state_host(scene.turbid_states, token, scene.turbid_domains, fields);
}
std::vector<backend::TurbidStateAggregate> aggregate_state(SceneManager& scene, const turbid::TurbidStateToken& token,
                                                           const std::vector<backend::TurbidStateField>& fields) {
    return scene.aggregate_turbid_state(token, fields);
}

// The raw values at the given positions of the state's samples.
backend::TurbidStateSampleDiagnostics sample_values(EmbreeSceneManager& scene, const turbid::TurbidStateToken& token,
                                                    const std::vector<unsigned long>& positions,
                                                    const std::vector<backend::TurbidStateField>& fields) {
    const backend::OwnedTurbidState& state = scene.turbid_states.resolve(token, scene.turbid_domains);
    backend::TurbidStateSampleDiagnostics out;
    for (size_t p : positions) out.p_sun.push_back(state.p_sun.at(p));
    for (const backend::TurbidStateField field : fields) {
        backend::TurbidStateSampleDiagnostic d;
        d.field = field;
        for (size_t p : positions) {
            d.sunlit.push_back(state.sunlit[field].at(p));
            d.shaded.push_back(state.shaded[field].at(p));
        }
        out.fields.push_back(std::move(d));
    }
    return out;
}
backend::TurbidStateSampleDiagnostics sample_values(SceneManager& scene, const turbid::TurbidStateToken& token,
                                                    const std::vector<unsigned long>& positions,
                                                    const std::vector<backend::TurbidStateField>& fields) {
    return scene.diagnostic_turbid_state_samples(token, positions, fields);
}

backend::TurbidStateResidencyDiagnostics state_residency(const EmbreeSceneManager& scene) {
    return embree::embree_turbid_state_residency(scene);
}
backend::TurbidStateResidencyDiagnostics state_residency(const SceneManager& scene) {
    return scene.turbid_state_residency_diagnostics();
}

backend::TurbidWeightedReductionResult weighted_reduction(const EmbreeSceneManager&, const std::vector<float>& values,
                                                          const std::vector<float>& weights) {
    return backend::turbid_weighted_reduction_host(values, weights);
}
backend::TurbidWeightedReductionResult weighted_reduction(const SceneManager& scene, const std::vector<float>& values,
                                                          const std::vector<float>& weights) {
    return scene.test_turbid_weighted_reduction(values, weights);
}

// ---- the bodies every backend shares ----

enum class DiagnosticsMode { components, samples };

DiagnosticsMode diagnostics_mode(const std::string& mode, const py::object& requested) {
    if (mode == "components") {
        if (!requested.is_none()) throw py::value_error("requested sample IDs require diagnostics='samples'");
        return DiagnosticsMode::components;
    }
    if (mode == "samples") {
        if (requested.is_none()) throw py::value_error("sample diagnostics require explicit requested sample IDs");
        return DiagnosticsMode::samples;
    }
    throw py::value_error("Turbid diagnostics must be 'components' or 'samples'");
}

// The requested stable sample ids in request order and their positions in the state.
struct RequestedSamples {
    std::vector<uint64_t> ids;
    std::vector<unsigned long> positions;
};

RequestedSamples requested_samples(const backend::OwnedTurbidState& state, const py::object& requested) {
    std::unordered_map<uint64_t, size_t> position_of;
    position_of.reserve(state.sample_ids.size());
    for (size_t i = 0; i < state.sample_ids.size(); ++i) position_of.emplace(state.sample_ids[i], i);
    const py::sequence ids = requested.cast<py::sequence>();
    const size_t count = py::len(ids);
    RequestedSamples out;
    out.ids.reserve(count);
    out.positions.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint64_t id = py::object(ids[k]).cast<uint64_t>();
        const auto found = position_of.find(id);
        if (found == position_of.end()) throw py::value_error("requested Turbid diagnostic sample ID is not resident");
        out.ids.push_back(id);
        out.positions.push_back(found->second);
    }
    return out;
}

py::dict sample_values_to_dict(const RequestedSamples& requested, const backend::TurbidStateSampleDiagnostics& values) {
    const int64_t n = static_cast<int64_t>(requested.ids.size());
    py::dict d;
    d["sample_id"] = vector_to_array<uint64_t>({n}, requested.ids);
    d["p_sun"] = vector_to_array<float>({n}, values.p_sun);
    for (const backend::TurbidStateSampleDiagnostic& field : values.fields) {
        py::dict pair;
        pair["sunlit"] = vector_to_array<float>({n}, field.sunlit);
        pair["shaded"] = vector_to_array<float>({n}, field.shaded);
        d[py::str(backend::turbid_state_field_name(field.field))] = pair;
    }
    return d;
}

template <typename Manager>
py::dict build_turbid_state(Manager& scene, uint64_t domain_id, const py::dict& values, const TurbidStateTags& tags) {
    const auto lock = scene_lock(scene, SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    backend::TurbidStateSoA converted = turbid_state_soa_from_dict(values, resident.sample_pool.samples.size());
    backend::TurbidStateStorage copy = scene.turbid_states;
    const turbid::TurbidStateToken token = copy.upsert_host_state(resident, std::move(converted));
    py::dict result = turbid_state_token_to_dict(token, tags.backend, tags.state_executor);
    scene.fail_turbid_commit_if("state_packaging");
    commit_states(scene, std::move(copy));
    return result;
}

template <typename Manager>
py::dict aggregate_turbid_state(Manager& scene, const py::dict& token_dict, const py::sequence& names,
                                const std::string& mode, const py::object& requested, const TurbidStateTags& tags) {
    const DiagnosticsMode kind = diagnostics_mode(mode, requested);
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    const std::vector<backend::TurbidStateField> fields = turbid_state_field_list_from_python(names);
    const auto lock = scene_lock(scene, SceneAccess::write);
    const std::vector<backend::TurbidStateAggregate> aggregates = aggregate_state(scene, token, fields);
    py::dict result;
    result["state_token"] = token_dict;
    result["groups"] = turbid_component_statistics_list(aggregates, /*with_p_sun=*/true);
    result["diagnostics"] = mode;
    result["backend"] = tags.backend;
    result["workflow"] = "turbid_state_aggregation";
    result["executor"] = tags.reduction_executor;
    result["native"] = true;
    if (kind == DiagnosticsMode::components) {
        scene.turbid_state_counters.aggregate_download_count += 1;
        return result;
    }
    const RequestedSamples samples =
        requested_samples(scene.turbid_states.resolve(token, scene.turbid_domains), requested);
    result["samples"] = sample_values_to_dict(samples, sample_values(scene, token, samples.positions, fields));
    scene.turbid_state_counters.sample_download_count += 1;
    return result;
}

py::dict state_residency_to_dict(const backend::TurbidStateResidencyDiagnostics& record) {
    py::list states;
    for (const backend::TurbidResidentStateDiagnostics& s : record.states) {
        py::dict d;
        d["state_id"] = s.state_id;
        d["domain_id"] = s.domain_id;
        d["state_revision"] = s.state_revision;
        d["buffer_generation_id"] = s.buffer_generation_id;
        states.append(d);
    }
    const backend::TurbidStateResidencyCounters& c = record.counters;
    py::dict out;
    out["states"] = states;
    out["allocation_count"] = c.allocation_count;
    out["upload_count"] = c.upload_count;
    out["free_count"] = c.free_count;
    out["generation_count"] = c.generation_count;
    out["commit_count"] = c.commit_count;
    out["aggregate_download_count"] = c.aggregate_download_count;
    out["sample_download_count"] = c.sample_download_count;
    out["device_reduction_count"] = c.device_reduction_count;
    return out;
}

py::dict weighted_reduction_to_dict(const backend::TurbidWeightedReductionResult& r, const TurbidStateTags& tags) {
    py::dict d;
    d["mean"] = r.mean;
    d["sunlit_mean"] = r.sunlit_mean;
    d["shaded_mean"] = r.shaded_mean;
    d["second_moment"] = r.second_moment;
    d["variance"] = r.variance;
    d["backend"] = tags.backend;
    d["workflow"] = "turbid_state_weighted_reduction_test";
    d["executor"] = tags.weighted_executor;
    d["native"] = true;
    return d;
}

// The four state functions of one backend, positional only.
template <typename Manager>
void bind_state_functions(py::module_& m, const char* suffix, const TurbidStateTags& tags) {
    const std::string s(suffix);
    m.def(("_build_turbid_state" + s).c_str(), [tags](Manager& scene, uint64_t domain_id, const py::dict& values) {
        return build_turbid_state(scene, domain_id, values, tags);
    });
    m.def(("_aggregate_turbid_state" + s).c_str(),
          [tags](Manager& scene, const py::dict& token, const py::sequence& names, const std::string& mode,
                 const py::object& requested) { return aggregate_turbid_state(scene, token, names, mode, requested, tags); });
    m.def(("_debug_turbid_state_residency" + s).c_str(), [](Manager& scene) {
        const auto lock = scene_lock(scene, SceneAccess::read);
        return state_residency_to_dict(state_residency(scene));
    });
    m.def(("_test_turbid_weighted_reduction" + s).c_str(),
          [tags](Manager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              return weighted_reduction_to_dict(weighted_reduction(scene, values, weights), tags);
          });
}

}  // namespace

void bind_turbid_state_functions(py::module_& m) {
    bind_state_functions<EmbreeSceneManager>(m, "_embree", kEmbreeStateTags);
    bind_state_functions<SceneManager>(m, "_optix", kOptixStateTags);
}

}  // namespace qaro::module
