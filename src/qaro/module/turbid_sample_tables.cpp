/*
 * Converts a list of sample records into a dictionary of numpy columns, and separately wraps a
 * payload together with a record of what executed it. The table gathers each field into its own
 * flat vector and gives it to vector_to_array with its shape. Row i describes the same sample in
 * every per-sample column.
 */
#include "module/turbid_sample_tables.hpp"

#include <stdexcept>
#include <vector>

#include "module/result_dicts.hpp"

namespace qaro::module {

py::dict turbid_samples_to_dict(const backend::TurbidSamplingDebugResult& result) {
    const std::vector<turbid::TurbidLeafAreaSample>& samples = result.samples;
    const int64_t n = static_cast<int64_t>(samples.size());
    // The vectors get their full size here because the loop writes by index. Multi-component
    // fields are stored row by row: component 1 of position for sample 2 is at 3 * 2 + 1 = 7, and
    // property 1 of that sample is at 4 * 2 + 1 = 9. An empty pool gives columns with zero rows.
    std::vector<uint64_t> sample_id(samples.size()), instance_id(samples.size()), component_id(samples.size()),
        medium_id(samples.size()), property_ids(4 * samples.size());
    std::vector<float> position(3 * samples.size()), normal(3 * samples.size()), weight(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const turbid::TurbidLeafAreaSample& s = samples[i];
        sample_id[i] = s.sample_id;
        for (int k = 0; k < 3; ++k) {
            position[3 * i + k] = s.position[k];
            normal[3 * i + k] = s.normal[k];
        }
        weight[i] = s.weight;
        instance_id[i] = s.instance_id;
        component_id[i] = s.component_id;
        medium_id[i] = s.medium_id;
        for (int k = 0; k < 4; ++k) property_ids[4 * i + k] = s.property_ids[k];
    }
    py::dict d;
    d["semantics"] = "scientific_leaf_area_integration_point";
    d["domain_revision"] = result.domain_revision;
    d["geometry_revision"] = result.geometry_revision;
    d["sampling_revision"] = result.sampling_revision;
    d["sample_id"] = vector_to_array<uint64_t>({n}, sample_id);
    d["position"] = vector_to_array<float>({n, 3}, position);
    d["normal"] = vector_to_array<float>({n, 3}, normal);
    d["weight"] = vector_to_array<float>({n}, weight);
    d["instance_id"] = vector_to_array<uint64_t>({n}, instance_id);
    d["component_id"] = vector_to_array<uint64_t>({n}, component_id);
    d["medium_id"] = vector_to_array<uint64_t>({n}, medium_id);
    d["property_ids"] = vector_to_array<uint64_t>({n, 4}, property_ids);
    // This column and the next are not per sample, so their shapes come from their own sizes and
    // not from n.
    d["owner_offsets"] =
        vector_to_array<uint64_t>({static_cast<int64_t>(result.owner_offsets.size())}, result.owner_offsets);
    d["candidates_tested"] =
        vector_to_array<uint32_t>({static_cast<int64_t>(result.candidates_tested.size())}, result.candidates_tested);
    return d;
}

py::dict wrap_sampling_debug_payload(const py::object& payload,
                                     const backend::TurbidSamplingDebugResult::PrivateExecutionIdentity& identity) {
    const char* backend = backend_name(identity.backend);
    // pybind11 turns a null character pointer into None, so without this test the result would
    // carry None as its backend.
    if (backend == nullptr) throw std::runtime_error("unknown native backend identity");
    py::dict execution;
    execution["backend"] = backend;
    execution["workflow"] = "_turbid_sampling_debug";
    execution["executor"] = py::str(identity.executor);
    execution["native"] = py::bool_(identity.native);
    py::dict out;
    // Stores a reference to the caller's object, so later changes to the payload show in the
    // result.
    out["payload"] = payload;
    out["_execution"] = execution;
    return out;
}

}  // namespace qaro::module
