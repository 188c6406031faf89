// The scene record every OptiX launch carries and the per-mesh hit-group
// payloads, rebuilt from the scene's current state on every call.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/mesh_winding.hpp"
#include "optix/primitive_tables.hpp"
#include "optix/scene_manager.hpp"

namespace qaro {

using namespace optix;

// Collects addresses, counts and modes without copying the arrays behind them. The record is
// therefore out of date as soon as one of those arrays is replaced or released, and must be
// fetched again before a launch.
SceneData SceneManager::get_scene_data() const {
    SceneData d;
    // Clears the padding as well, so the bytes of the record depend only on the scene's state.
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.ias_handle = ias_handle;
    d.materials = d_materials.ptr;
    d.num_materials = static_cast<uint32_t>(materials.size());
    // Material blocks end below 2^31 + 3 x kMaxBands, so a clamped count still
    // answers every bounds test the programs make.
    d.num_spectral_params = static_cast<uint32_t>(std::min<size_t>(spectral_param_count, UINT32_MAX));
    d.spectral_params = d_spectral_params.ptr;
    d.emitter = d_emitter.ptr;
    // Follows the upload, not set_emitter: an emitter set only on the host still counts as 0,
    // which is why check_scene_spectra blanks the sun's direction in that case.
    d.num_emitters = d_emitter.ptr != 0 ? 1 : 0;
    d.sensor = sensor;
    d.num_bands = num_bands;
    // With 2 repetitions, a tile of 10 by 20 and heights 0 to 3, the bounds run from (0, 0, 0) to
    // (10, 20, 3) wherever the meshes lie in x and y. Heights come from the build in both cases.
    const bool tiled = num_repetitions >= 1;
    d.bounds_min = tiled ? float3{0.0f, 0.0f, min_height_} : float3{x_min, y_min, min_height_};
    d.bounds_max = tiled ? float3{scene_x_size, scene_y_size, max_height_} : float3{x_max, y_max, max_height_};
    d.sky_offset = sky_offset;
    d.hw_sky_offset = hw_sky_offset;
    d.hw_sun_direction = hw_sun_direction;
    d.directional_sky_offset = directional_sky_offset;
    d.num_repetitions = num_repetitions;
    d.scene_x_size = scene_x_size;
    d.scene_y_size = scene_y_size;
    d.mesh_material_ids = d_mesh_material_ids.ptr;
    // Counts the meshes on the device, so one added since the last build is not included.
    d.num_meshes = static_cast<uint32_t>(gpu_meshes.size());
    d.primitive_mode = primitive_mode_;
    d.thermal_mode = thermal_mode_;
    d.band_wavelengths = d_band_wavelengths.ptr;
    d.terrain_following = terrain_following;
    d.measurement_plane_height = measurement_plane_height;
    d.n_primitives = n_primitives();
    d.primitive_temperatures = d_primitive_temperatures.ptr;
    d.instance_prim_offsets = d_instance_prim_offsets.ptr;
    d.primitive_emissivities = d_primitive_emissivities.ptr;
    // The four arrays share one list, so these indices must match the order in which it is filled.
    d.instance_turbid_temperature_sunlit = d_instance_turbid[0].ptr;
    d.instance_turbid_temperature_shaded = d_instance_turbid[1].ptr;
    d.instance_turbid_sunlit_fraction = d_instance_turbid[2].ptr;
    d.instance_turbid_emissivity = d_instance_turbid[3].ptr;
    d.primitive_sif_spectra = d_primitive_sif_spectra.ptr;
    d.instance_sif_spectra = d_instance_sif_spectra.ptr;
    // Entry k receives the address of d_sif_source_fields[k]; reordering either list alone would
    // hand the programs the wrong field.
    uint64_t* fields[7] = {&d.sif_spatial_field, &d.sif_orientation_field, &d.sif_joint_field,
                           &d.sif_direct_joint_field, &d.sif_bounds_min, &d.sif_bounds_max, &d.sif_grid_dims};
    for (int k = 0; k < 7; ++k) *fields[k] = d_sif_source_fields[k].ptr;
    d.spatial_cell_stride = spatial_cell_stride;
    d.orientation_theta_bins = orientation_theta_bins;
    d.orientation_phi_bins = orientation_phi_bins;
    d.n_sif_bands = n_sif_bands;
    d.sif_only_mode = sif_only_mode;
    d.instance_mesh_ids = d_instance_mesh_ids.ptr;
    d.instance_transforms = d_instance_transforms.ptr;
    d.mesh_triangle_counts = d_mesh_triangle_counts.ptr;
    d.lookup_instance_count = lookup_instance_count;
    d.max_mesh_triangles = max_mesh_triangles;
    d.mesh_vertex_ptrs = d_mesh_vertex_ptrs.ptr;
    d.mesh_index_ptrs = d_mesh_index_ptrs.ptr;
    d.optical_media = d_optical_media.ptr;
    d.num_optical_media = static_cast<uint32_t>(optical_media.size());
    // Worked out on the host from the meshes, the medium map and the media on each call, so it
    // follows a change of these lists at once.
    d.media_inside_boundaries = backend::media_inside_boundaries(meshes, material_medium_map, optical_media) ? 1u : 0u;
    d.material_medium_ids = d_material_medium_ids.ptr;
    // Runs after the memset, which would otherwise wipe what it fills in.
    fill_observation_block(d);
    return d;
}

// Entry m describes device mesh m; main_hit_records turns it into records 2m and 2m + 1, so the
// order must stay that of the mesh list. The payload holds addresses, so the records must be
// remade after a build replaces the mesh copies.
std::vector<HitGroupData> SceneManager::get_hitgroup_data() const {
    std::vector<HitGroupData> out(gpu_meshes.size());
    for (size_t m = 0; m < gpu_meshes.size(); ++m) {
        HitGroupData& h = out[m];
        // The whole struct is later copied byte by byte into the records, padding included, so it
        // is zeroed first.
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        h.vertices = gpu_meshes[m].vertices;
        h.normals = gpu_meshes[m].normals;
        h.indices = gpu_meshes[m].indices;
        h.material_id = gpu_meshes[m].material_id;
    }
    return out;
}

}  // namespace qaro
