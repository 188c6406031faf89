// The Python face of Turbid states: build a resident domain's state from caller
// values, aggregate it per component (optionally with raw sample values), report
// state residency and run the weighted-reduction test; the shared body helpers
// and the CPU operations of the bodies.
#include "module/turbid_state_bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embree/turbid_commits.hpp"
#include "module/result_dicts.hpp"
#include "module/turbid_state_bodies.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::module {

namespace py = pybind11;

using embree::EmbreeSceneManager;

// Checks that the mode and the requested ids agree before any work starts. Only None counts as
// "not given": an empty list is accepted with "samples" and refused with "components".
TurbidDiagnosticsMode turbid_diagnostics_mode(const std::string& mode, const py::object& requested) {
    if (mode == "components") {
        if (!requested.is_none()) throw py::value_error("requested sample IDs require diagnostics='samples'");
        return TurbidDiagnosticsMode::components;
    }
    if (mode == "samples") {
        if (requested.is_none()) throw py::value_error("sample diagnostics require explicit requested sample IDs");
        return TurbidDiagnosticsMode::samples;
    }
    throw py::value_error("Turbid diagnostics must be 'components' or 'samples'");
}

namespace {

// Used for error texts only. Built-in and extension types may include their module in this name,
// as in numpy.float64.
std::string python_type_name(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

// Shared by the range check and the lookup, so an id that does not fit in 64 bits and an id that
// is simply absent give the same error.
[[noreturn]] void sample_id_not_resident() {
    throw py::value_error("requested Turbid diagnostic sample ID is not resident");
}

// The requested ids as a sequence; a text is one id, not a sequence of them.
py::sequence requested_id_sequence(const py::object& requested) {
    // Strings and bytes pass the sequence check, so they are excluded by name; the items of a
    // bytes object are integers and would otherwise be read as ids. Sets and generators fail the
    // sequence check itself.
    if (!PySequence_Check(requested.ptr()) || PyUnicode_Check(requested.ptr()) || PyBytes_Check(requested.ptr()))
        throw py::type_error("requested sample IDs must be a sequence of integers, not " + python_type_name(requested));
    return py::reinterpret_borrow<py::sequence>(requested);
}

// An item of the requested ids: any integer (numpy's too); one outside the
// 64-bit id range can name no sample.
uint64_t requested_sample_id(const py::handle& item) {
    // Tests for __index__, so True is taken as 1 while 3.0 is refused even though it is a whole
    // number.
    if (!PyIndex_Check(item.ptr()))
        throw py::type_error("requested sample IDs must be integers, not " + python_type_name(item));
    // PyNumber_Index returns a new reference, hence steal and not borrow. It is null if the
    // object's own __index__ raises, and that error is passed on unchanged.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    const unsigned long long id = PyLong_AsUnsignedLongLong(index.ptr());
    // The error value equals the largest valid id, 18446744073709551615, so only the pending
    // Python error tells them apart. Inputs such as -1 or 2**64 set that error, which is cleared
    // so that the ValueError takes its place.
    if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        sample_id_not_resident();
    }
    return id;
}

}  // namespace

// Builds a map from id to position once, then looks up each request in it. Order and repeats are
// kept: with resident ids 10, 20, 30, a request for 30, 10, 30 gives positions 2, 0, 2. The first
// unusable id ends the call, so no partial list is returned.
RequestedTurbidSamples requested_turbid_samples(const backend::OwnedTurbidState& state, const py::object& requested) {
    const py::sequence ids = requested_id_sequence(requested);
    std::unordered_map<uint64_t, uint64_t> position_of;
    position_of.reserve(state.sample_ids.size());
    // emplace leaves an existing key alone, so if an id occurred twice in the state its first
    // position would be used.
    for (size_t i = 0; i < state.sample_ids.size(); ++i) position_of.emplace(state.sample_ids[i], i);
    const size_t count = py::len(ids);
    RequestedTurbidSamples out;
    out.sample_ids.reserve(count);
    out.positions.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint64_t id = requested_sample_id(ids[k]);
        const auto found = position_of.find(id);
        if (found == position_of.end()) sample_id_not_resident();
        out.sample_ids.push_back(id);
        out.positions.push_back(found->second);
    }
    return out;
}

// Gathers values in the order of `positions`, so entry k of p_sun and of each field's two lists
// belongs to positions[k]. Repeated positions give repeated values.
backend::TurbidStateSampleDiagnostics host_turbid_state_samples(const backend::OwnedTurbidState& state,
                                                                const std::vector<uint64_t>& positions,
                                                                const std::vector<backend::TurbidStateField>& fields) {
    backend::TurbidStateSampleDiagnostics out;
    out.p_sun.reserve(positions.size());
    for (const uint64_t p : positions) out.p_sun.push_back(state.p_sun.at(p));
    for (const backend::TurbidStateField field : fields) {
        backend::TurbidStateSampleDiagnostic entry;
        entry.field = field;
        entry.sunlit.reserve(positions.size());
        entry.shaded.reserve(positions.size());
        for (const uint64_t p : positions) {
            entry.sunlit.push_back(state.sunlit[field].at(p));
            entry.shaded.push_back(state.shaded[field].at(p));
        }
        out.fields.push_back(std::move(entry));
    }
    return out;
}

// Lays the values out as columns with one row per requested id. Each value vector must be as long
// as sample_ids, which holds when ids and positions come from the same RequestedTurbidSamples.
py::dict turbid_sample_values_to_dict(const std::vector<uint64_t>& sample_ids,
                                      const backend::TurbidStateSampleDiagnostics& values) {
    const int64_t n = static_cast<int64_t>(sample_ids.size());
    py::dict d;
    d["sample_id"] = vector_to_array<uint64_t>({n}, sample_ids);
    d["p_sun"] = vector_to_array<float>({n}, values.p_sun);
    for (const backend::TurbidStateSampleDiagnostic& entry : values.fields) {
        py::dict pair;
        pair["sunlit"] = vector_to_array<float>({n}, entry.sunlit);
        pair["shaded"] = vector_to_array<float>({n}, entry.shaded);
        // Field entries sit at the same level as sample_id and p_sun, so a field name must not
        // equal either key. A field listed twice ends up as one key, holding the later entry.
        d[py::str(backend::turbid_state_field_name(entry.field))] = pair;
    }
    return d;
}

// Copies plain numbers out of the record, so the dictionary does not follow later changes of the
// residency.
py::dict turbid_state_residency_to_dict(const backend::TurbidStateResidencyDiagnostics& record) {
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

// The numbers come from the reduction and the texts from the tags, apart from the workflow name,
// which is the same for every backend.
py::dict turbid_weighted_reduction_to_dict(const backend::TurbidWeightedReductionResult& r,
                                           const TurbidStateTags& tags) {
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

// The CPU operations: the host table is the residency.
void commit_turbid_state_copy(EmbreeSceneManager& scene, backend::TurbidStateStorage&& next) {
    // A named rvalue reference is an lvalue, so it needs std::move again to be passed on as one.
    embree::commit_embree_turbid_states(scene, std::move(next));
}

std::vector<backend::TurbidStateAggregate> aggregate_turbid_state_on(
    EmbreeSceneManager& scene, const turbid::TurbidStateToken& token,
    const std::vector<backend::TurbidStateField>& fields) {
    // The domain table goes along with the state table, as it does when a token is resolved for
    // sample values.
    return backend::aggregate_turbid_state_host(scene.turbid_states, token, scene.turbid_domains, fields);
}

backend::TurbidStateSampleDiagnostics turbid_state_samples_on(EmbreeSceneManager& scene,
                                                              const turbid::TurbidStateToken& token,
                                                              const std::vector<uint64_t>& positions,
                                                              const std::vector<backend::TurbidStateField>& fields) {
    // Resolves the token a second time. The positions still fit because
    // aggregate_turbid_state_body keeps its scene access from the id lookup to this call.
    return host_turbid_state_samples(scene.turbid_states.resolve(token, scene.turbid_domains), positions, fields);
}

backend::TurbidStateResidencyDiagnostics turbid_state_residency_of(EmbreeSceneManager& scene) {
    return embree::embree_turbid_state_residency(scene);
}

// The scene parameter has no name because it only selects this overload; the computation uses the
// two vectors alone.
backend::TurbidWeightedReductionResult turbid_weighted_reduction_on(EmbreeSceneManager&,
                                                                    const std::vector<float>& values,
                                                                    const std::vector<float>& weights) {
    return backend::turbid_weighted_reduction_host(values, weights);
}

namespace {

// The texts follow the field order of TurbidStateTags. As a namespace-scope constant this object
// has static storage, which it needs to serve as a reference template argument.
constexpr TurbidStateTags kEmbreeStateTags{"embree", "embree.cpp.turbid_state", "embree.cpp.turbid_state_reduction",
                                           "embree.cpp.turbid_state_weighted_test"};

}  // namespace

void bind_turbid_state_functions(py::module_& m) {
    // The manager type cannot be deduced from the arguments, so it is named here. The suffix
    // completes the Python names, for example _build_turbid_state_embree.
    bind_turbid_state_functions_of<EmbreeSceneManager, kEmbreeStateTags>(m, "_embree");
    bind_optix_turbid_state_functions(m);
    bind_vulkan_turbid_state_functions(m);
}

}  // namespace qaro::module
