// The OptiX scene's host content: meshes, instances, materials, spectra, media,
// emitter, sensor, sky, repetition, bands and modes. Only the spectral table,
// the thermal wavelengths and an uploaded emitter reach the device here; the rest
// waits for the next build.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/mesh_checks.hpp"
#include "core/mesh_winding.hpp"
#include "core/scene_content.hpp"
#include "core/scene_instances.hpp"
#include "core/unit_vectors.hpp"
#include "optix/device_checks.hpp"
#include "optix/primitive_tables.hpp"
#include "optix/scene_manager.hpp"

namespace qaro {

using namespace optix;

SceneManager::SceneManager(OptiXContext& context) : context_(context) {}

SceneManager::~SceneManager() { free_gpu(); }

// The per-primitive tables describe the placed triangles, so they become stale together with the
// build.
void SceneManager::mark_geometry_changed() {
    built = false;
    primitive_soa_dirty = 1;
}

// Validation comes before the append, so a refused mesh leaves the scene unchanged. The winding is
// computed once here and kept with the mesh. The material id is stored as given;
// check_scene_spectra compares it with the material list at run start, so the material may be
// added later.
uint32_t SceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                const std::vector<int3>& indices, int material_id) {
    backend::validate_mesh(vertices, normals, indices);
    meshes.push_back(backend::MeshGeometry{vertices, normals, indices, material_id, backend::mesh_winding(vertices, indices)});
    mark_geometry_changed();
    return static_cast<uint32_t>(meshes.size() - 1);
}

// Callers must have checked mesh_id, which indexes the mesh list directly here, and the pointer.
// Each transform takes 12 floats, so number k starts at float 12k. The first loop tests every
// placement before the append, so one bad transform in a batch keeps the whole batch out.
void SceneManager::append_instances(int mesh_id, const float* transforms, size_t count) {
    const backend::Bounds3 box = backend::vertex_bounds(meshes[mesh_id].vertices);
    for (size_t k = 0; k < count; ++k) backend::require_placement(box, transforms + 12 * k, count == 1 ? "xform" : "xforms");
    backend::append_scene_instances(instances, mesh_id, transforms, count);
    mark_geometry_changed();
}

uint32_t SceneManager::add_instance(int mesh_id, const float* transform) {
    backend::require_mesh_id(mesh_id, meshes.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    append_instances(mesh_id, transform, 1);
    return static_cast<uint32_t>(instances.size() - 1);
}

uint32_t SceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    // Three rows of four floats with the translation last in each row: scale 2 at (1, 0, 5) gives
    // 2 0 0 1, 0 2 0 0, 0 0 2 5.
    const float transform[12] = {scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
    return add_instance(mesh_id, transform);
}

// Returns the index of the first new instance; the others follow in order. With 5 instances
// present, adding 3 returns 5 and fills 5 to 7. A count of 0 returns before the mesh id and the
// pointer are looked at, so both may then be invalid.
uint32_t SceneManager::add_instances_xform(int mesh_id, const float* transforms, size_t count) {
    const uint32_t first = static_cast<uint32_t>(instances.size());
    if (count == 0) return first;
    backend::require_mesh_id(mesh_id, meshes.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    append_instances(mesh_id, transforms, count);
    return first;
}

// Counts a mesh once per instance that places it: 100 triangles placed three times give 300.
uint32_t SceneManager::total_triangles() const {
    uint32_t total = 0;
    for (const backend::SceneInstance& inst : instances) total += static_cast<uint32_t>(meshes[inst.mesh_id].triangles.size());
    return total;
}

std::vector<uint32_t> SceneManager::instance_triangle_counts() const {
    std::vector<uint32_t> counts;
    counts.reserve(instances.size());
    for (const backend::SceneInstance& inst : instances)
        counts.push_back(static_cast<uint32_t>(meshes[inst.mesh_id].triangles.size()));
    return counts;
}

// Once the offset table exists, its last entry is the total, so the count agrees with the tables;
// before that it is taken from the host lists.
uint32_t SceneManager::n_primitives() const {
    if (!instance_prim_offsets.empty()) return instance_prim_offsets.back();
    return placed_triangle_count(meshes, instances);
}

uint32_t SceneManager::add_material(MaterialType type, int spectral_offset) {
    return static_cast<uint32_t>(backend::append_material(materials, type, spectral_offset));
}

// The new table is complete on the device before the old one is released, so a
// failed upload keeps the previous table and its count.
void SceneManager::upload_spectral_params(const std::vector<float>& values) {
    replace_device_array(api(), d_spectral_params, values, "spectral alloc", "spectral upload");
    spectral_param_count = values.size();
    spectral_params = values;
}

// Overwrites part of the table in place, so its device address and length stay the same and no
// build is needed.
void SceneManager::update_spectral_params(int offset, const std::vector<float>& values) {
    if (d_spectral_params.ptr == 0) throw std::runtime_error("Spectral params not uploaded yet");
    // The offset is compared first, so the subtraction cannot wrap below zero. With 100 values and
    // offset 90, 10 values fit and 11 throw; offset 100 passes only with an empty list.
    if (offset < 0 || static_cast<size_t>(offset) > spectral_param_count ||
        values.size() > spectral_param_count - static_cast<size_t>(offset))
        throw std::out_of_range("OptiX spectral update is outside the buffer");
    if (values.empty()) return;
    check_cuda_status(api(),
                      api().copy_to_device(d_spectral_params.ptr + sizeof(float) * static_cast<size_t>(offset),
                                           values.data(), values.size() * sizeof(float)),
                      "spectral update");
    // The host copy follows only after the device copy has succeeded, since check_scene_spectra
    // judges the table by the host values.
    std::copy(values.begin(), values.end(), spectral_params.begin() + offset);
}

// Changes the host lists only; the next build or build_reuse_gas uploads them. The current number
// of materials goes into the call, so it belongs after the materials have been added.
void SceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                            const std::vector<int32_t>& leaf_angle_types,
                                            const std::vector<int32_t>& orientations,
                                            const std::vector<float>& leaf_characteristic_lengths,
                                            const std::vector<int32_t>& material_medium_ids) {
    backend::replace_optical_turbid_media(optical_media, material_medium_map, materials.size(), leaf_area_density,
                                          leaf_angle_types, orientations, leaf_characteristic_lengths,
                                          material_medium_ids);
}

// Both old arrays go before either upload, so a failure in between cannot leave new media beside
// the map of the old ones.
void SceneManager::upload_optical_turbid_media() {
    release_device_array(api(), d_optical_media);
    release_device_array(api(), d_material_medium_ids);
    replace_device_array(api(), d_optical_media, optical_media, "optical turbid medium alloc",
                         "optical turbid medium upload");
    replace_device_array(api(), d_material_medium_ids, material_medium_map, "material medium map alloc",
                         "material medium map upload");
}

void SceneManager::clear_optical_turbid_media() {
    release_device_array(api(), d_optical_media);
    release_device_array(api(), d_material_medium_ids);
    optical_media.clear();
    material_medium_map.clear();
}

// Starts from a fresh EmitterData, so fields not set here return to their defaults. The device
// keeps the old emitter until the next upload.
void SceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    emitter = EmitterData{};
    emitter.type = type;
    emitter.direction = unit_vector_of(direction);
    emitter.spectral_offset = spectral_offset;
}

void SceneManager::update_emitter_direction(float3 direction) {
    emitter.direction = unit_vector_of(direction);
    // An uploaded emitter is overwritten at its address, so the next launch sees the new direction
    // without a build. Otherwise the host value waits for upload_emitter.
    if (d_emitter.ptr != 0)
        check_cuda_status(api(), api().copy_to_device(d_emitter.ptr, &emitter, sizeof(EmitterData)),
                          "emitter update");
}

// An offset of -1 marks a sky as unset, the same value clear_for_reuse writes.
void SceneManager::set_sky(int spectral_offset) {
    sky_offset = spectral_offset;
    directional_sky_offset = -1;
}

void SceneManager::set_directional_sky(int spectral_offset) {
    directional_sky_offset = spectral_offset;
    hw_sky_offset = -1;
}

void SceneManager::set_hw_sky(int spectral_offset, float3 sun_direction) {
    hw_sky_offset = spectral_offset;
    hw_sun_direction = unit_vector_of(sun_direction);
    sky_offset = -1;
}

// From one repetition on, get_scene_data reports the tile from 0 to x_size and y_size as the
// bounds. The images themselves appear at the next build_ias, which refit_ias also reaches for a
// repeating scene.
void SceneManager::set_repetitive(int repetitions, float x_size, float y_size) {
    num_repetitions = repetitions;
    scene_x_size = x_size;
    scene_y_size = y_size;
}

void SceneManager::set_num_bands(int n) {
    // Tested before the assignment, so a refused count leaves num_bands unchanged.
    if (n > kMaxBands)
        throw std::runtime_error("num_bands=" + std::to_string(n) +
                                 " exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    num_bands = n;
}

// SIF-only wins over thermal; without either the primitive mode is 0.
void SceneManager::refresh_mode() { primitive_mode_ = sif_only_mode ? 2 : (thermal_mode_ ? 1 : 0); }

// The wavelengths are stored even when the mode is switched off. The upload comes first, so if it
// throws, the mode and the host list keep their earlier values.
void SceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    replace_device_array(api(), d_band_wavelengths, wavelengths, "allocate thermal wavelengths",
                         "upload thermal wavelengths");
    thermal_mode_ = enabled ? 1 : 0;
    band_wavelengths_ = wavelengths;
    refresh_mode();
}

// The thermal flag is left alone: with thermal on, switching this on gives primitive mode 2 and
// switching it off again returns to 1.
void SceneManager::set_sif_only_mode(bool on) {
    sif_only_mode = on ? 1 : 0;
    refresh_mode();
}

void SceneManager::set_populate_primitive_soa(bool on) {
    // Only the step from off to on marks the tables stale; repeating the call with true causes no
    // further work.
    if (on && !populate_primitive_soa) primitive_soa_dirty = 1;
    populate_primitive_soa = on ? 1 : 0;
}

}  // namespace qaro
