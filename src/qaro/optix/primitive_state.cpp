// Per-primitive and per-instance state of the OptiX scene: the tables derived
// from the geometry at a build (prefix table, areas, normals, lookup tables) and
// the state callers push (temperatures, emissivities, SIF spectra, the Turbid
// thermal state of instances, the instance SIF source fields). Every setter
// validates against the counts of the moment and replaces its device copy only
// once the new one is complete.
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "optix/device_checks.hpp"
#include "optix/primitive_tables.hpp"
#include "optix/scene_manager.hpp"

namespace qaro {

using namespace optix;

namespace {

// One flag is enough for build_primitive_tables to keep the prefix and lookup tables.
bool any_state_flag(uint8_t soa, uint8_t thermal, uint8_t sif_only) { return soa || thermal || sif_only; }

// n equals the product of `dims`, computed without wrapping.
bool holds_product(size_t n, std::initializer_list<uint64_t> dims) {
    // Zeros are handled before multiplying, because the early exit below would misjudge them: with
    // n = 0 and dims {5, 0}, the running product 5 already exceeds n although the full product is
    // 0.
    for (uint64_t d : dims)
        if (d == 0) return n == 0;
    // The early exit keeps the product at or below n, hence under 2^64, before each step, so
    // multiplying by another 64-bit factor fits in 128 bits. For n = 24 and dims {2, 3, 4} it runs
    // 2, 6, 24 and matches; for n = 20 it stops at 24.
    unsigned __int128 product = 1;
    for (uint64_t d : dims) {
        product *= d;
        if (product > n) return false;
    }
    return product == n;
}

}  // namespace

// The optix:: qualifier is needed: inside the class the plain name finds the data member and hides
// the free function.
void SceneManager::populate_instance_prim_offsets() { instance_prim_offsets = optix::instance_prim_offsets(meshes, instances); }

// Fills areas and normals; material ids come from materialize_primitive_mat_ids. It reads
// instance_prim_offsets, so the prefix table must be current.
void SceneManager::populate_primitive_areas_mat_ids() {
    compute_primitive_areas_normals(meshes, instances, instance_prim_offsets, primitive_areas, primitive_normals);
}

void SceneManager::populate_primitive_buffers() {
    // Has to run first, since the next step indexes through the offsets.
    populate_instance_prim_offsets();
    populate_primitive_areas_mat_ids();
}

// Releases the device copy alone; the host prefix table keeps its values.
void SceneManager::clear_primitive_buffers() { release_device_array(api(), d_instance_prim_offsets); }

// Sends the prefix table only; areas and normals are not uploaded here. The old copy is released
// before the new one is allocated, and the host table must already be populated.
void SceneManager::upload_primitive_buffers() {
    clear_primitive_buffers();
    replace_device_array(api(), d_instance_prim_offsets, instance_prim_offsets, "primitive int alloc",
                         "primitive int upload");
}

// Computed anew on each call from the meshes and the host prefix table, and not stored.
std::vector<int32_t> SceneManager::materialize_primitive_mat_ids() const {
    return primitive_material_ids(meshes, instances, instance_prim_offsets);
}

void SceneManager::clear_instance_lookup_tables() {
    for (DeviceArray* a : {&d_instance_mesh_ids, &d_instance_transforms, &d_mesh_vertex_ptrs, &d_mesh_index_ptrs,
                           &d_mesh_triangle_counts, &d_mesh_material_ids})
        release_device_array(api(), *a);
    // Zero marks the tables as absent for a scene with instances; ensure_instance_lookup_tables
    // compares this count with the scene's.
    lookup_instance_count = 0;
    max_mesh_triangles = 0;
}

void SceneManager::build_instance_lookup_tables() {
    clear_instance_lookup_tables();
    // Without instances or uploaded meshes the tables stay cleared, with both counts at zero.
    if (instances.empty() || gpu_meshes.empty()) return;
    // One address per uploaded mesh, in gpu_meshes order, so a mesh index picks matching vertex
    // and index buffers.
    std::vector<uint64_t> vertex_ptrs, index_ptrs;
    for (const GPUMesh& g : gpu_meshes) {
        vertex_ptrs.push_back(g.vertices);
        index_ptrs.push_back(g.indices);
    }
    const InstanceLookupHost t = build_instance_lookup_host(meshes, instances, vertex_ptrs, index_ptrs);
    replace_device_array(api(), d_instance_mesh_ids, t.instance_mesh_ids, "instance mesh ids alloc",
                         "instance mesh ids upload");
    replace_device_array(api(), d_instance_transforms, t.instance_transforms, "instance transforms alloc",
                         "instance transforms upload");
    replace_device_array(api(), d_mesh_vertex_ptrs, t.mesh_vertex_ptrs, "mesh vertex ptrs alloc",
                         "mesh vertex ptrs upload");
    replace_device_array(api(), d_mesh_index_ptrs, t.mesh_index_ptrs, "mesh index ptrs alloc",
                         "mesh index ptrs upload");
    replace_device_array(api(), d_mesh_triangle_counts, t.mesh_triangle_counts, "mesh tri counts alloc",
                         "mesh tri counts upload");
    replace_device_array(api(), d_mesh_material_ids, t.mesh_material_ids, "mesh material ids alloc",
                         "mesh material ids upload");
    // The counts are set after the last upload. If one of the uploads throws,
    // lookup_instance_count is still 0 and the next ensure_instance_lookup_tables builds the
    // tables again.
    max_mesh_triangles = t.max_mesh_triangles;
    lookup_instance_count = static_cast<uint32_t>(instances.size());
}

// The runs that place a primitive's triangle or number the scene's instances
// read the tables whatever the scene's modes: a scene built without them gets
// them here from what its last build placed. That build's meshes and instances
// stay until the next build, which keeps or clears the tables by its modes.
void SceneManager::ensure_instance_lookup_tables() {
    if (!built) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // Both tests are needed: a scene with no instances has equal counts, 0 and 0, even when the
    // prefix table was never uploaded.
    if (lookup_instance_count == instances.size() && d_instance_prim_offsets.ptr != 0) return;
    // A build without state modes empties the host prefix table, so it is recomputed before the
    // upload that reads it.
    populate_instance_prim_offsets();
    upload_primitive_buffers();
    build_instance_lookup_tables();
}

// Step 8 of a build, then the caller-set arrays that no longer fit the new counts
// are dropped: the device record carries no lengths for them.
void SceneManager::build_primitive_tables() {
    if (any_state_flag(populate_primitive_soa, thermal_mode_, sif_only_mode)) {
        populate_instance_prim_offsets();
        // Thermal and SIF-only modes need the prefix and lookup tables but not areas and normals,
        // so those are emptied rather than left from an earlier build.
        if (!populate_primitive_soa) {
            primitive_areas.clear();
            primitive_normals.clear();
        } else if (primitive_soa_dirty) {
            // Areas and normals are recomputed only when marked dirty; otherwise the earlier
            // values stay. The prefix table they index through was refreshed above.
            populate_primitive_areas_mat_ids();
            primitive_soa_dirty = 0;
        }
        upload_primitive_buffers();
        build_instance_lookup_tables();
    } else {
        clear_primitive_buffers();
        clear_instance_lookup_tables();
        instance_prim_offsets.clear();
        primitive_areas.clear();
        primitive_normals.clear();
    }
    // Comes last in both cases, because it compares the stored arrays with the counts this build
    // has just settled.
    drop_state_that_no_longer_fits();
}

void SceneManager::drop_state_that_no_longer_fits() {
    const size_t P = n_primitives(), I = instances.size();
    // Only lengths are compared. After a rebuild with the same number of primitives the values
    // stay and apply by index, even if the geometry behind an index has changed.
    if (!primitive_temperatures.empty() && primitive_temperatures.size() != P) clear_primitive_temperatures();
    if (!primitive_emissivities.empty() && primitive_emissivities.size() != P) clear_primitive_emissivities();
    // The spectra have no host copy, so the device size in bytes stands for the length. Four bands
    // over 100 primitives take 4 * 4 * 100 = 1600 bytes; a rebuild with 90 primitives expects
    // 1440, and the array is dropped. With nothing stored, both sides are 0.
    if (d_primitive_sif_spectra.bytes != sizeof(float) * primitive_sif_bands * P) {
        release_device_array(api(), d_primitive_sif_spectra);
        primitive_sif_bands = 0;
    }
    if (d_instance_sif_spectra.bytes != sizeof(float) * instance_sif_bands * I) {
        release_device_array(api(), d_instance_sif_spectra);
        instance_sif_bands = 0;
    }
    // The setter accepts the four thermal arrays only at equal length, so checking one covers them
    // all.
    if (!instance_temperature_sunlit.empty() && instance_temperature_sunlit.size() != I)
        clear_instance_turbid_thermal_state();
    // These fields are seven arrays of different shapes, so the setter records the instance count
    // it validated against, and that is compared here. Zero bands means none are stored.
    if (sif_source_bands != 0 && sif_source_instance_count != I) clear_instance_sif_source_fields();
}

void SceneManager::set_primitive_temperatures(const std::vector<float>& values) {
    const uint32_t P = n_primitives();
    // Tested apart from the length check so that the caller learns what to enable before the
    // build, instead of seeing a mismatch with 0.
    if (P == 0)
        throw std::runtime_error(
            "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF "
            "mode, or call set_populate_primitive_soa(true) before build().");
    if (values.size() != P)
        throw std::runtime_error("set_primitive_temperatures: array length " + std::to_string(values.size()) +
                                 " does not match n_primitives() = " + std::to_string(P));
    write_device_array(api(), d_primitive_temperatures, values.data(), values.size() * sizeof(float),
                       "primitive temperatures alloc", "primitive temperatures upload");
    // Assigned after the device write, so a write that throws leaves the old host values. The size
    // of this copy is what drop_state_that_no_longer_fits tests after the next build.
    primitive_temperatures = values;
}

// Works like set_primitive_temperatures, except that with no primitives an empty vector is
// accepted.
void SceneManager::set_primitive_emissivities(const std::vector<float>& values) {
    const uint32_t P = n_primitives();
    if (values.size() != P)
        throw std::runtime_error("set_primitive_emissivities: array length " + std::to_string(values.size()) +
                                 " does not match n_primitives() = " + std::to_string(P));
    write_device_array(api(), d_primitive_emissivities, values.data(), values.size() * sizeof(float),
                       "primitive emissivities alloc", "primitive emissivities upload");
    primitive_emissivities = values;
}

void SceneManager::clear_primitive_temperatures() {
    primitive_temperatures.clear();
    release_device_array(api(), d_primitive_temperatures);
}

void SceneManager::clear_primitive_emissivities() {
    primitive_emissivities.clear();
    release_device_array(api(), d_primitive_emissivities);
}

// The device programs read every SIF array with the one band count of the record,
// so a new array must agree with the band count of those still stored.
void SceneManager::require_sif_band_agreement(const char* operation, uint32_t bands, uint32_t other_bands,
                                              const char* other) const {
    // Zero means the other array is not stored and sets no limit. New spectra with 5 bands pass
    // against 0 or 5 and are refused against 3.
    if (other_bands != 0 && other_bands != bands)
        throw std::runtime_error(std::string(operation) + ": n_sif_bands " + std::to_string(bands) +
                                 " differs from the " + std::to_string(other_bands) + " bands of the stored " +
                                 other + "; clear them first");
}

void SceneManager::set_primitive_sif_spectra(const std::vector<float>& values, int bands) {
    const char* op = "set_primitive_sif_spectra";
    if (bands < 1) throw std::runtime_error("set_primitive_sif_spectra: n_sif_bands must be positive");
    const uint32_t P = n_primitives();
    const int32_t expected = static_cast<int32_t>(static_cast<int64_t>(bands) * P);
    // The comparison uses the 64-bit product; `expected` serves only the message. 100000 bands
    // over 50000 primitives make 5,000,000,000 values, beyond 32 bits, and a wrapped product could
    // match a much shorter array.
    if (static_cast<int64_t>(values.size()) != static_cast<int64_t>(bands) * P)
        throw std::runtime_error("set_primitive_sif_spectra: array length " + std::to_string(values.size()) +
                                 " != n_sif_bands * n_primitives = " + std::to_string(bands) + " * " +
                                 std::to_string(P) + " = " + std::to_string(expected));
    // Both checks come before the upload, so a refusal leaves the stored spectra untouched. The
    // array's own earlier band count is not compared, because this call replaces it.
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), instance_sif_bands, "instance SIF spectra");
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), sif_source_bands, "instance SIF source fields");
    replace_device_array(api(), d_primitive_sif_spectra, values,
                         d_primitive_sif_spectra.ptr != 0 ? "primitive sif spectra realloc"
                                                          : "primitive sif spectra alloc",
                         "primitive sif spectra upload");
    // n_sif_bands is the shared count, while primitive_sif_bands tells whether this array is
    // stored. An empty upload therefore records 0 and does not bind the band count of later
    // arrays.
    n_sif_bands = static_cast<uint32_t>(bands);
    primitive_sif_bands = values.empty() ? 0 : n_sif_bands;
}

void SceneManager::set_instance_sif_spectra(const std::vector<float>& values, int bands) {
    const char* op = "set_instance_sif_spectra";
    if (bands < 1) throw std::runtime_error("set_instance_sif_spectra: n_sif_bands must be positive");
    // `bands` is at least 1 here, so the unsigned cast cannot turn a negative count into a huge
    // one.
    const uint64_t expected = static_cast<uint64_t>(instances.size()) * static_cast<uint64_t>(bands);
    if (values.size() != expected)
        throw std::runtime_error("set_instance_sif_spectra: array length " + std::to_string(values.size()) +
                                 " != n_sif_bands * num_instances = " +
                                 std::to_string(static_cast<uint32_t>(expected)));
    // Checked against the two other SIF arrays, mirroring set_primitive_sif_spectra, so that
    // whichever array is set first fixes the band count for the rest.
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), primitive_sif_bands, "primitive SIF spectra");
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), sif_source_bands, "instance SIF source fields");
    replace_device_array(api(), d_instance_sif_spectra, values, "instance sif spectra alloc",
                         "instance sif spectra upload");
    n_sif_bands = static_cast<uint32_t>(bands);
    instance_sif_bands = values.empty() ? 0 : n_sif_bands;
}

void SceneManager::clear_primitive_sif_spectra() {
    n_sif_bands = 0;
    primitive_sif_bands = 0;
    release_device_array(api(), d_primitive_sif_spectra);
}

void SceneManager::clear_instance_sif_spectra() {
    instance_sif_bands = 0;
    release_device_array(api(), d_instance_sif_spectra);
}

void SceneManager::set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                                     const std::vector<float>& temperature_shaded,
                                                     const std::vector<float>& sunlit_fraction,
                                                     const std::vector<float>& emissivity) {
    const size_t I = instances.size();
    const std::vector<float>* arrays[4] = {&temperature_sunlit, &temperature_shaded, &sunlit_fraction, &emissivity};
    // All four lengths are checked before any device memory is touched.
    for (const std::vector<float>* a : arrays)
        if (a->size() != I)
            throw std::runtime_error(
                "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    static const char* const labels[4] = {
        "instance turbid sunlit temperature upload", "instance turbid shaded temperature upload",
        "instance turbid sunlit fraction upload", "instance turbid emissivity upload"};
    // The uploads go to temporaries, so a failure at, say, the third array frees the new ones and
    // leaves the previous state whole. The price is that old and new arrays are on the device
    // together for a moment.
    DeviceArray fresh[4];
    try {
        for (int k = 0; k < 4; ++k) replace_device_array(api(), fresh[k], *arrays[k], labels[k], labels[k]);
    } catch (...) {
        for (DeviceArray& a : fresh) release_device_array(api(), a);
        throw;
    }
    // Reached only when all four uploads succeeded; from here on the old state is gone.
    clear_instance_turbid_thermal_state();
    // Ownership of the device memory passes to the members here, so `fresh` must not be released
    // afterwards.
    for (int k = 0; k < 4; ++k) d_instance_turbid[k] = fresh[k];
    instance_temperature_sunlit = temperature_sunlit;
    instance_temperature_shaded = temperature_shaded;
    instance_sunlit_fraction = sunlit_fraction;
    instance_emissivity = emissivity;
}

// Host and device copies go together; the emptied sunlit vector is how a later build sees that
// there is nothing to check.
void SceneManager::clear_instance_turbid_thermal_state() {
    instance_temperature_sunlit.clear();
    instance_temperature_shaded.clear();
    instance_sunlit_fraction.clear();
    instance_emissivity.clear();
    for (DeviceArray& a : d_instance_turbid) release_device_array(api(), a);
}

void SceneManager::set_instance_sif_source_fields(const std::vector<float>& spatial_spectra,
                                                  const std::vector<float>& orientation_spectra,
                                                  const std::vector<float>& joint_spectra,
                                                  const std::vector<float>& direct_joint_spectra,
                                                  const std::vector<float>& bounds_min,
                                                  const std::vector<float>& bounds_max,
                                                  const std::vector<int32_t>& grid_dims, int bands, int stride,
                                                  int theta_bins, int phi_bins) {
    // The stored fields are dropped before any check, so whenever this call throws, no source
    // fields remain.
    clear_instance_sif_source_fields();
    // Must precede the conversions to uint64_t below, where a negative dimension would become a
    // huge one.
    if (bands < 1 || stride < 1 || theta_bins < 1 || phi_bins < 1)
        throw std::runtime_error("set_instance_sif_source_fields: dimensions must be positive");
    const uint64_t I = instances.size(), B = bands, S = stride, T = theta_bins, F = phi_bins;
    // The sizes must match exactly. With 2 bands, 3 instances, stride 8 and 4 by 6 angle bins, the
    // spatial field holds 48 values, the orientation field 144 and each joint field 1152; bounds
    // and grid dimensions hold 9 each.
    if (!holds_product(spatial_spectra.size(), {B, I, S}) || !holds_product(orientation_spectra.size(), {B, I, T, F}) ||
        !holds_product(joint_spectra.size(), {B, I, S, T, F}) ||
        !holds_product(direct_joint_spectra.size(), {B, I, S, T, F}) || bounds_min.size() != 3 * I ||
        bounds_max.size() != 3 * I || grid_dims.size() != 3 * I)
        throw std::runtime_error("set_instance_sif_source_fields: array length mismatch");
    for (size_t i = 0; i < I; ++i) {
        const int64_t nx = grid_dims[3 * i], ny = grid_dims[3 * i + 1], nz = grid_dims[3 * i + 2];
        // The stride is the cell capacity each instance gets, and its grid may use less. With
        // stride 8, a 2 x 2 x 2 grid fills it, 2 x 2 x 1 uses 4 cells, and 3 x 2 x 2 = 12 is
        // refused.
        if (nx < 1 || ny < 1 || nz < 1 || nx * ny * nz > static_cast<int64_t>(S))
            throw std::runtime_error("set_instance_sif_source_fields: invalid instance grid");
    }
    const char* op = "set_instance_sif_source_fields";
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), primitive_sif_bands, "primitive SIF spectra");
    require_sif_band_agreement(op, static_cast<uint32_t>(bands), instance_sif_bands, "instance SIF spectra");
    // Lets float and int32_t arrays pass through one upload loop; elements of both take 4 bytes.
    struct Part {
        const void* data;
        size_t bytes;
        const char* label;
    };
    // The position here is the slot in d_sif_source_fields, so reordering the rows would hand
    // readers of those slots the wrong array.
    const Part parts[7] = {
        {spatial_spectra.data(), spatial_spectra.size() * 4, "instance SIF spatial field upload"},
        {orientation_spectra.data(), orientation_spectra.size() * 4, "instance SIF orientation field upload"},
        {joint_spectra.data(), joint_spectra.size() * 4, "instance SIF joint field upload"},
        {direct_joint_spectra.data(), direct_joint_spectra.size() * 4, "instance SIF direct joint field upload"},
        {bounds_min.data(), bounds_min.size() * 4, "instance SIF bounds min upload"},
        {bounds_max.data(), bounds_max.size() * 4, "instance SIF bounds max upload"},
        {grid_dims.data(), grid_dims.size() * 4, "instance SIF grid dimensions upload"},
    };
    try {
        for (int k = 0; k < 7; ++k)
            replace_device_array(api(), d_sif_source_fields[k], parts[k].data, parts[k].bytes, parts[k].label,
                                 parts[k].label);
    } catch (...) {
        // Some of the seven slots may already be filled, so all are released before the error goes
        // on.
        clear_instance_sif_source_fields();
        throw;
    }
    // Set after the last upload. The non-zero sif_source_bands is what marks the fields as stored
    // for the band checks and for the next build.
    spatial_cell_stride = stride;
    orientation_theta_bins = theta_bins;
    orientation_phi_bins = phi_bins;
    sif_source_bands = static_cast<uint32_t>(bands);
    sif_source_instance_count = I;
}

// Also serves as the cleanup when an upload fails partway. Zero bands lifts the limit that these
// fields put on the other SIF setters.
void SceneManager::clear_instance_sif_source_fields() {
    for (DeviceArray& a : d_sif_source_fields) release_device_array(api(), a);
    spatial_cell_stride = orientation_theta_bins = orientation_phi_bins = 0;
    sif_source_bands = 0;
    sif_source_instance_count = 0;
}

}  // namespace qaro
