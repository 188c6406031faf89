/*
 * Implements the Python-facing state functions as templates over a scene manager and a set of
 * backend texts. Building a state takes write access, converts the caller's values, updates a copy
 * of the state table and commits that copy last. Aggregation checks its arguments, looks up
 * requested samples, reduces the chosen fields and adds sample values if asked. The bodies share
 * the scene's turbid_states, turbid_domains and turbid_state_counters, and reach backend work
 * through the small forwarding functions, where overload resolution picks the CPU or the GPU form.
 * A backend joins by calling bind_turbid_state_functions_of with its manager, tags and name
 * suffix.
 */
#pragma once
// The bodies of the Turbid state functions, written once over the backend's
// scene manager. What differs per backend are the commit, the aggregation, the
// sample read-back, the residency record and the weighted reduction (below);
// the texts come from the backend's tags.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "module/turbid_domain_bodies.hpp"
#include "module/turbid_state_codec.hpp"
#include "module/turbid_statistics_dicts.hpp"
#include "turbid/turbid_residency.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::module {

namespace py = pybind11;

// The backend operations of the bodies below. A GPU scene manager (OptiX,
// Vulkan) does each itself; the CPU's are overloads (turbid_state_bindings.cpp),
// chosen over these templates.
void commit_turbid_state_copy(embree::EmbreeSceneManager& scene, backend::TurbidStateStorage&& next);
// C++ prefers a non-template function only when the match is equally good. These declarations must
// therefore keep the same parameter types as the templates; an overload that needed a conversion
// would lose to its template.
std::vector<backend::TurbidStateAggregate> aggregate_turbid_state_on(
    embree::EmbreeSceneManager& scene, const turbid::TurbidStateToken& token,
    const std::vector<backend::TurbidStateField>& fields);
backend::TurbidStateSampleDiagnostics turbid_state_samples_on(embree::EmbreeSceneManager& scene,
                                                              const turbid::TurbidStateToken& token,
                                                              const std::vector<uint64_t>& positions,
                                                              const std::vector<backend::TurbidStateField>& fields);
backend::TurbidStateResidencyDiagnostics turbid_state_residency_of(embree::EmbreeSceneManager& scene);
backend::TurbidWeightedReductionResult turbid_weighted_reduction_on(embree::EmbreeSceneManager& scene,
                                                                    const std::vector<float>& values,
                                                                    const std::vector<float>& weights);

// A manager used with this form must offer commit_turbid_states taking the storage as an rvalue.
// The caller must not rely on the contents of `next` afterwards.
template <typename Manager>
void commit_turbid_state_copy(Manager& scene, backend::TurbidStateStorage&& next) {
    scene.commit_turbid_states(std::move(next));
}

// Only the token and the fields are passed, so the manager finds the state itself, unlike the CPU
// overload, which is given the scene's tables.
template <typename Manager>
std::vector<backend::TurbidStateAggregate> aggregate_turbid_state_on(
    Manager& scene, const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields) {
    return scene.aggregate_turbid_state(token, fields);
}

// Takes positions in the state's sample order, not sample ids; requested_turbid_samples does the
// translation first.
template <typename Manager>
backend::TurbidStateSampleDiagnostics turbid_state_samples_on(Manager& scene, const turbid::TurbidStateToken& token,
                                                              const std::vector<uint64_t>& positions,
                                                              const std::vector<backend::TurbidStateField>& fields) {
    return scene.diagnostic_turbid_state_samples(token, positions, fields);
}

template <typename Manager>
backend::TurbidStateResidencyDiagnostics turbid_state_residency_of(Manager& scene) {
    return scene.turbid_state_residency_diagnostics();
}

template <typename Manager>
backend::TurbidWeightedReductionResult turbid_weighted_reduction_on(Manager& scene, const std::vector<float>& values,
                                                                    const std::vector<float>& weights) {
    return scene.test_turbid_weighted_reduction(values, weights);
}

// The texts one backend's state functions report.
struct TurbidStateTags {
    // Appears in the results of building, aggregating and the weighted test. The other three texts
    // each name the executor of one of those functions. All four are bare pointers, so they must
    // point to text that lasts as long as the program, such as string literals.
    const char* backend;
    const char* state_executor;
    const char* reduction_executor;
    const char* weighted_executor;
};

// Chooses whether a result holds the component groups alone or sample values as well, and with it
// which download counter goes up.
enum class TurbidDiagnosticsMode { components, samples };

TurbidDiagnosticsMode turbid_diagnostics_mode(const std::string& mode, const py::object& requested);

// The requested stable sample ids of a state and their positions in its sample
// order. Not a sequence of integers: TypeError; an id the state does not hold
// (negative and huge ones included): ValueError.
struct RequestedTurbidSamples {
    // Runs parallel to positions: sample_ids[k] is found at positions[k]. The positions mean
    // something only for the state they were looked up in, so use them under the same scene
    // access.
    std::vector<uint64_t> sample_ids;
    std::vector<uint64_t> positions;
};
RequestedTurbidSamples requested_turbid_samples(const backend::OwnedTurbidState& state, const py::object& requested);

// The values of a host state at the requested positions.
backend::TurbidStateSampleDiagnostics host_turbid_state_samples(const backend::OwnedTurbidState& state,
                                                                const std::vector<uint64_t>& positions,
                                                                const std::vector<backend::TurbidStateField>& fields);

py::dict turbid_sample_values_to_dict(const std::vector<uint64_t>& sample_ids,
                                      const backend::TurbidStateSampleDiagnostics& values);
py::dict turbid_state_residency_to_dict(const backend::TurbidStateResidencyDiagnostics& record);
py::dict turbid_weighted_reduction_to_dict(const backend::TurbidWeightedReductionResult& r,
                                           const TurbidStateTags& tags);

template <typename Manager, const TurbidStateTags& tags>
py::dict build_turbid_state_body(Manager& scene, uint64_t domain_id, const py::dict& values) {
    // Held until the function returns, so that copying the table and committing it form one step.
    // If two builds could overlap, both might start from the same table and the later commit would
    // drop the state added by the earlier one.
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    // The size of the domain's sample pool is passed along as the sample count for the converted
    // values.
    backend::TurbidStateSoA converted = turbid_state_soa_from_dict(values, resident.sample_pool.samples.size());
    // Works on a full copy, so an exception from the update or from packaging leaves the scene's
    // own table as it was.
    backend::TurbidStateStorage copy = scene.turbid_states;
    const turbid::TurbidStateToken token = copy.upsert_host_state(resident, std::move(converted));
    // The Python result is made before the commit, because creating Python objects can fail and
    // the caller would then have no token for a state already in place.
    py::dict result = turbid_state_token_to_dict(token, tags.backend, tags.state_executor);
    // Sits at the last point where an exception still leaves the old table in place.
    scene.fail_turbid_commit_if("state_packaging");
    commit_turbid_state_copy(scene, std::move(copy));
    return result;
}

template <typename Manager, const TurbidStateTags& tags>
py::dict aggregate_turbid_state_body(Manager& scene, const py::dict& token_dict, const py::sequence& names,
                                     const std::string& mode, const py::object& requested) {
    // The mode, the token and the field names are checked before scene access is taken, so a bad
    // argument is refused without waiting for it.
    const TurbidDiagnosticsMode kind = turbid_diagnostics_mode(mode, requested);
    const turbid::TurbidStateToken token = turbid_state_token_from_dict(token_dict);
    const std::vector<backend::TurbidStateField> fields = turbid_state_field_list_from_python(names);
    // Write access although the state is only read, because the counters in the scene are changed
    // at the end.
    TurbidSceneAccess<Manager> access(scene, SceneAccess::write);
    // The requested samples are read before any device work, so that a refused
    // list leaves the device counters as they were.
    RequestedTurbidSamples picked;
    if (kind == TurbidDiagnosticsMode::samples)
        picked = requested_turbid_samples(scene.turbid_states.resolve(token, scene.turbid_domains), requested);
    const std::vector<backend::TurbidStateAggregate> aggregates = aggregate_turbid_state_on(scene, token, fields);
    py::dict result;
    // This is the caller's own dictionary, not a copy.
    result["state_token"] = token_dict;
    result["groups"] = turbid_component_statistics_list(aggregates, /*with_p_sun=*/true);
    result["diagnostics"] = mode;
    result["backend"] = tags.backend;
    result["workflow"] = "turbid_state_aggregation";
    result["executor"] = tags.reduction_executor;
    result["native"] = true;
    if (kind == TurbidDiagnosticsMode::components) {
        // The count goes up only after the groups have been packed, so a failed call does not add
        // to it here. A samples call raises the other counter instead, not both.
        scene.turbid_state_counters.aggregate_download_count += 1;
        return result;
    }
    result["samples"] = turbid_sample_values_to_dict(picked.sample_ids,
                                                     turbid_state_samples_on(scene, token, picked.positions, fields));
    scene.turbid_state_counters.sample_download_count += 1;
    return result;
}

template <typename Manager>
py::dict turbid_state_residency_body(Manager& scene) {
    // Covers the conversion to Python objects as well as the reading of the record.
    TurbidSceneAccess<Manager> access(scene, SceneAccess::read);
    return turbid_state_residency_to_dict(turbid_state_residency_of(scene));
}

// Uses no token and takes no TurbidSceneAccess, unlike the other three bodies, since the reduction
// runs over the caller's numbers and not over a resident state.
template <typename Manager, const TurbidStateTags& tags>
py::dict turbid_weighted_reduction_body(Manager& scene, const std::vector<float>& values,
                                        const std::vector<float>& weights) {
    return turbid_weighted_reduction_to_dict(turbid_weighted_reduction_on(scene, values, weights), tags);
}

// The four state functions of one backend, positional only, in registration order.
template <typename Manager, const TurbidStateTags& tags>
void bind_turbid_state_functions_of(py::module_& m, const std::string& suffix) {
    // The temporary string lives until the call ends, and pybind11 keeps its own copy of the name.
    // The bodies create and read Python objects, so they need the interpreter lock and must not be
    // registered with a guard that releases it.
    m.def(("_build_turbid_state" + suffix).c_str(), &build_turbid_state_body<Manager, tags>);
    m.def(("_aggregate_turbid_state" + suffix).c_str(), &aggregate_turbid_state_body<Manager, tags>);
    m.def(("_debug_turbid_state_residency" + suffix).c_str(), &turbid_state_residency_body<Manager>);
    m.def(("_test_turbid_weighted_reduction" + suffix).c_str(), &turbid_weighted_reduction_body<Manager, tags>);
}

}  // namespace qaro::module
