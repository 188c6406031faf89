/*
 * Converts field tokens, host field records and residency records into the dictionaries Python
 * receives. A build reports its token through the assembly dictionary, which source builds extend
 * with their own keys. The debug dictionary joins three inputs: the field's host record, the
 * scene's residency and values the caller has already fetched, so no device access happens here.
 * Both diagnostic dictionaries write their counters through one helper, which keeps the key names
 * identical.
 */
#include "module/turbid_field_dicts.hpp"

#include <pybind11/numpy.h>

#include "module/result_dicts.hpp"

namespace qaro::module {

namespace {

// The counters belong to the whole scene, so in a single field's debug dictionary they also
// reflect work done for other fields.
void put_counters(py::dict& d, const backend::TurbidFieldResidencyCounters& c) {
    d["allocation_count"] = c.allocation_count;
    d["upload_count"] = c.upload_count;
    d["free_count"] = c.free_count;
    d["generation_count"] = c.generation_count;
    d["commit_count"] = c.commit_count;
    d["device_assembly_count"] = c.device_assembly_count;
    d["device_lookup_count"] = c.device_lookup_count;
}

// Widening to double is exact, so Python sees precisely the stored float values.
py::tuple float3_tuple(const float3& v) {
    return py::make_tuple(static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z));
}

// Gives a one-dimensional array; an empty vector becomes an array of length 0 rather than None.
template <typename T>
py::array_t<T> flat_array(const std::vector<T>& values) {
    return vector_to_array<T>({static_cast<int64_t>(values.size())}, values);
}

}  // namespace

// Flattens the field token and its embedded state token into one level, the layout the field token
// parser reads back. That parser looks keys up by name, so renaming one here breaks the round
// trip.
py::dict turbid_field_assembly_dict(const backend::TurbidFieldToken& token, const std::string& backend,
                                    const std::string& executor) {
    const turbid::TurbidStateToken& s = token.state_token;
    py::dict d;
    d["field_id"] = token.field_id;
    d["domain_id"] = token.domain_id;
    d["field_revision"] = token.field_revision;
    d["state_id"] = s.state_id;
    // The stage goes out as its name, while the token holds a number.
    d["stage"] = turbid::turbid_workflow_stage_name(s.stage);
    d["workflow_revision"] = s.workflow_revision;
    d["domain_revision"] = s.domain_revision;
    d["geometry_revision"] = s.geometry_revision;
    d["transport_revision"] = s.transport_revision;
    d["property_revision"] = s.property_revision;
    d["illumination_revision"] = s.illumination_revision;
    d["microclimate_revision"] = s.microclimate_revision;
    d["sampling_revision"] = s.sampling_revision;
    d["state_revision"] = s.state_revision;
    // Both bin counts are literals, not read from the token or the field, so they must be kept in
    // step with the binning used by the build.
    d["orientation_theta_bins"] = 4;
    d["orientation_phi_bins"] = 8;
    d["backend"] = backend;
    // A default for plain fields; source builds overwrite it afterwards.
    d["workflow"] = "turbid_field_assembly";
    d["executor"] = executor;
    d["native"] = true;
    return d;
}

py::dict turbid_field_debug_dict(const backend::OwnedTurbidField& f,
                                 const backend::TurbidFieldResidencyDiagnostics& residency,
                                 const TurbidFieldDebugValues& values, uint64_t field_id) {
    // Splits the cell records into parallel columns: entry i of each of the four arrays describes
    // cell i, and a parent index refers to a position in that same order.
    std::vector<uint64_t> morton;
    std::vector<uint32_t> parent, depth, samples;
    for (const backend::TurbidFieldCell& c : f.cells) {
        morton.push_back(c.morton_code);
        parent.push_back(c.parent_index);
        depth.push_back(c.depth);
        samples.push_back(c.sample_count);
    }
    py::dict d;
    d["cell_count"] = f.cells.size();
    d["morton_code"] = flat_array(morton);
    d["parent_index"] = flat_array(parent);
    d["depth"] = flat_array(depth);
    d["sample_count"] = flat_array(samples);
    d["owner_cell_offsets"] = flat_array(f.owner_cell_offsets);
    d["max_leaf_samples"] = f.max_leaf_samples;
    d["ancestor_fallback_count"] = f.ancestor_fallback_count;
    // Taken from `values`, not from the field, because a GPU scene has to read it back from device
    // buffers first.
    d["integrated_source"] = values.integrated_source;
    d["resident_bytes"] = f.resident_bytes;
    d["minimum_resident_bytes"] = f.minimum_resident_bytes;
    d["fallback_probe_position"] = float3_tuple(f.fallback_probe_position);
    d["fallback_probe_normal"] = float3_tuple(f.fallback_probe_normal);
    put_counters(d, residency.counters);
    d["topology_source"] = f.topology_source;
    d["host_plan_cell_count"] = f.host_plan_cell_count;
    d["device_key_generation_count"] = f.device_key_generation_count;
    d["device_sort_count"] = f.device_sort_count;
    d["device_split_count"] = f.device_split_count;
    d["device_classify_invocation_count"] = f.device_classify_invocation_count;
    d["device_scan_invocation_count"] = f.device_scan_invocation_count;
    d["device_fill_invocation_count"] = f.device_fill_invocation_count;
    d["spectral_band_count"] = f.observation_wavelengths.size();
    // For a field without a spectral source the GPU path leaves both vectors empty, so these
    // become zero-length arrays.
    d["spectral_source_front"] = flat_array(values.spectral_front);
    d["spectral_source_back"] = flat_array(values.spectral_back);
    // Derived from the observation kind, not from whether spectra were returned.
    d["spectral_source_resident"] = f.observation_kind != backend::TurbidObservationSourceKind::none;
    // Set when the source was built from a device-resident state, whose spectra are left to the
    // device instead of being filled on the host.
    d["device_spectral_source_required"] = f.device_spectral_source_required;
    // Stays 0 if the residency has no entry for this field. The scan does not stop at a match, so
    // the last one would win if an id were repeated.
    uint64_t generation = 0;
    for (const backend::TurbidResidentFieldDiagnostics& e : residency.fields)
        if (e.field_id == field_id) generation = e.buffer_generation_id;
    d["buffer_generation_id"] = generation;
    return d;
}

py::dict turbid_field_residency_dict(const backend::TurbidFieldResidencyDiagnostics& residency) {
    py::list fields;
    for (const backend::TurbidResidentFieldDiagnostics& e : residency.fields) {
        // Each pass needs its own dictionary: the list stores references, so a shared one would
        // make all entries show the last field.
        py::dict entry;
        entry["field_id"] = e.field_id;
        entry["domain_id"] = e.domain_id;
        entry["field_revision"] = e.field_revision;
        entry["buffer_generation_id"] = e.buffer_generation_id;
        fields.append(entry);
    }
    py::dict d;
    d["fields"] = fields;
    put_counters(d, residency.counters);
    return d;
}

}  // namespace qaro::module
