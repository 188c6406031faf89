/*
 * Lays out, byte for byte, the two plain records that host code fills and device programs read,
 * and pins both with compile-time checks. SceneData keeps counts, modes and offsets inline and
 * refers to its tables by 64-bit address, so a table and the count that bounds it belong together.
 * HitGroupData carries the geometry addresses and the material of one mesh. Padding is spelled out
 * as zero fields, which puts the 8-byte members on multiples of 8. Host and device must be built
 * from the same layout, because a record written with one layout is misread by a program compiled
 * with another.
 */
#pragma once
// The wire formats between the OptiX scene and its device programs: the scene
// record every launch carries (656 bytes) and the per-mesh hit-group payload of
// the shader binding tables (40 bytes). Bytes no field covers are zero. Device
// code includes this header too, so it holds plain records only.
#include <cstddef>
#include <cstdint>

#include "core/sensor.hpp"
#include "core/vec.hpp"

namespace qaro {

struct SceneData {
    uint64_t ias_handle;
    uint64_t materials;  // MaterialData array
    uint32_t num_materials;
    uint32_t num_spectral_params;  // values of the spectral table, so programs never read past it
    uint64_t spectral_params;      // f32 spectral parameter table
    uint64_t emitter;              // EmitterData
    uint32_t num_emitters;
    // Starts at byte 44, which is not a multiple of 8. This holds only while SensorData needs no
    // more than 4-byte alignment; an 8-byte member inside it would push it to 48 and fail the
    // offset check below.
    SensorData sensor;
    uint32_t zero1;
    int32_t num_bands;
    uint8_t zero2[28];
    // Relies on a 12-byte float3 with 4-byte alignment: 216 + 12 = 228 for bounds_max. A 16-byte
    // vector type would shift everything after it.
    float3 bounds_min;
    float3 bounds_max;
    // SceneManager starts its three sky offsets at -1, which cannot be a table index, whereas 0
    // can.
    int32_t sky_offset;
    int32_t hw_sky_offset;
    float3 hw_sun_direction;
    int32_t directional_sky_offset;
    int32_t num_repetitions;
    float scene_x_size;
    float scene_y_size;
    uint32_t zero3;
    uint64_t mesh_material_ids;
    uint32_t num_meshes;
    // The same numbers are compared with a Turbid field's observation kind in
    // SceneManager::matching_observation_fields, so the two numberings have to change together.
    uint8_t primitive_mode;  // 0 none, 1 thermal, 2 SIF only
    uint8_t thermal_mode;
    // Brings the two mode bytes at 292 and 293 up to 296, the next multiple of 8, for the address
    // that follows.
    uint8_t zero4[2];
    uint64_t band_wavelengths;
    uint8_t terrain_following;
    uint8_t zero5[3];
    float measurement_plane_height;
    uint64_t reserved[6];
    uint32_t n_primitives;
    uint32_t zero6;
    uint64_t primitive_temperatures;
    uint64_t instance_prim_offsets;  // u32, instances + 1
    uint64_t primitive_emissivities;
    uint64_t instance_turbid_temperature_sunlit;
    uint64_t instance_turbid_temperature_shaded;
    uint64_t instance_turbid_sunlit_fraction;
    uint64_t instance_turbid_emissivity;
    uint64_t primitive_sif_spectra;  // n_sif_bands x primitives
    uint64_t instance_sif_spectra;   // n_sif_bands x instances
    uint64_t sif_spatial_field;
    uint64_t sif_orientation_field;
    uint64_t sif_joint_field;
    uint64_t sif_direct_joint_field;
    uint64_t sif_bounds_min;
    uint64_t sif_bounds_max;
    uint64_t sif_grid_dims;
    int32_t spatial_cell_stride;
    int32_t orientation_theta_bins;
    int32_t orientation_phi_bins;
    uint32_t n_sif_bands;
    uint8_t sif_only_mode;
    // One mode byte at 512 plus these seven reach 520, where the next address starts.
    uint8_t zero7[7];
    uint64_t instance_mesh_ids;
    uint64_t instance_transforms;
    uint64_t mesh_triangle_counts;
    uint32_t lookup_instance_count;
    uint32_t max_mesh_triangles;
    uint64_t mesh_vertex_ptrs;
    uint64_t mesh_index_ptrs;
    uint64_t optical_media;  // 96 f32 per medium
    uint32_t num_optical_media;
    uint32_t media_inside_boundaries;  // 1 when every medium fills the inside of its boundary meshes
    uint64_t material_medium_ids;
    // SceneManager::fill_observation_block sets this address and the nine fields after it as one
    // group, from a single buffer entry. With primitive_mode 0, or when there is no observation
    // source, it returns without touching them.
    uint64_t observation_cells;
    uint64_t observation_bounds;
    uint64_t observation_bins;
    uint64_t observation_front_source;
    uint64_t observation_back_source;
    uint64_t observation_instance_map;
    uint32_t observation_cell_count;
    uint32_t observation_owner_count;
    uint32_t observation_band_count;
    uint32_t observation_map_entries;
};
// The size and offset checks turn an accidental layout change into a compile error. They pin
// selected fields; between two pinned ones, swapping neighbours of equal size leaves the checked
// offsets unchanged, so their order has to be kept by hand.
static_assert(sizeof(SceneData) == 656, "SceneData is a fixed device layout");
static_assert(offsetof(SceneData, num_spectral_params) == 20, "SceneData layout");
static_assert(offsetof(SceneData, sensor) == 44, "SceneData layout");
static_assert(offsetof(SceneData, num_bands) == 184, "SceneData layout");
static_assert(offsetof(SceneData, bounds_min) == 216, "SceneData layout");
static_assert(offsetof(SceneData, bounds_max) == 228, "SceneData layout");
static_assert(offsetof(SceneData, hw_sun_direction) == 248, "SceneData layout");
static_assert(offsetof(SceneData, scene_y_size) == 272, "SceneData layout");
static_assert(offsetof(SceneData, mesh_material_ids) == 280, "SceneData layout");
static_assert(offsetof(SceneData, primitive_mode) == 292, "SceneData layout");
static_assert(offsetof(SceneData, band_wavelengths) == 296, "SceneData layout");
static_assert(offsetof(SceneData, terrain_following) == 304, "SceneData layout");
static_assert(offsetof(SceneData, measurement_plane_height) == 308, "SceneData layout");
static_assert(offsetof(SceneData, reserved) == 312, "SceneData layout");
static_assert(offsetof(SceneData, n_primitives) == 360, "SceneData layout");
static_assert(offsetof(SceneData, primitive_temperatures) == 368, "SceneData layout");
static_assert(offsetof(SceneData, instance_turbid_emissivity) == 416, "SceneData layout");
static_assert(offsetof(SceneData, sif_grid_dims) == 488, "SceneData layout");
static_assert(offsetof(SceneData, n_sif_bands) == 508, "SceneData layout");
static_assert(offsetof(SceneData, sif_only_mode) == 512, "SceneData layout");
static_assert(offsetof(SceneData, instance_mesh_ids) == 520, "SceneData layout");
static_assert(offsetof(SceneData, lookup_instance_count) == 544, "SceneData layout");
static_assert(offsetof(SceneData, mesh_vertex_ptrs) == 552, "SceneData layout");
static_assert(offsetof(SceneData, optical_media) == 568, "SceneData layout");
static_assert(offsetof(SceneData, num_optical_media) == 576, "SceneData layout");
static_assert(offsetof(SceneData, media_inside_boundaries) == 580, "SceneData layout");
static_assert(offsetof(SceneData, material_medium_ids) == 584, "SceneData layout");
static_assert(offsetof(SceneData, observation_cells) == 592, "SceneData layout");
static_assert(offsetof(SceneData, observation_instance_map) == 632, "SceneData layout");
static_assert(offsetof(SceneData, observation_cell_count) == 640, "SceneData layout");
static_assert(offsetof(SceneData, observation_map_entries) == 652, "SceneData layout");

struct HitGroupData {
    uint64_t vertices;  // float3 per vertex
    uint64_t normals;   // float3 per vertex, 0 without normals
    uint64_t zero0;
    uint64_t indices;  // three u32 per triangle
    uint32_t material_id;
    // Rounds the record up from 36 to 40 bytes, a multiple of the 8-byte alignment its addresses
    // need.
    uint32_t zero1;
};
static_assert(sizeof(HitGroupData) == 40, "HitGroupData is a fixed device layout");
static_assert(offsetof(HitGroupData, indices) == 24, "HitGroupData layout");
static_assert(offsetof(HitGroupData, material_id) == 32, "HitGroupData layout");

}  // namespace qaro
