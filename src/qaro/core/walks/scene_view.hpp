#pragma once
// What the walks read of a scene besides its geometry: plain pointers and
// counts into the backend's own tables (host vectors on the CPU, device arrays
// in the OptiX programs), so one walk reads either. Built by
// embree::scene_view and optix::programs::scene_view; a walk that needs more
// keeps it in its own small view next to the walk, holding a SceneView.
#include <cstdint>

#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/sky.hpp"
#include "core/vec.hpp"
#include "core/walks/tracer.hpp"

namespace qaro::walks {

struct SceneView {
    const MaterialData* materials = nullptr;
    int32_t material_count = 0;
    const float* spectral_params = nullptr;  // the spectral parameter table
    int32_t band_count = 1;
    float3 sun_direction{0.0f, 0.0f, 0.0f};  // unit vector toward the sun
    int32_t sun_spectral_offset = -1;        // sun irradiance per band in the table, -1 without a sun
    SkySelection sky;
    const OpticalTurbidMediumData* media = nullptr;  // the optical turbid media
    int32_t media_count = 0;
    const int32_t* material_medium_ids = nullptr;  // medium of each material, -1 for none
    int32_t material_medium_count = 0;
    float3 bounds_min{0.0f, 0.0f, 0.0f};  // world bounds of the geometry
    float3 bounds_max{0.0f, 0.0f, 0.0f};
    bool media_inside_boundaries = false;  // every medium fills the inside of its boundary meshes
    PeriodicTile tile;
    float window = 0.0f;  // the scene's surface window
};

// Medium of a material, -1 when the material maps to none.
QARO_HD int32_t material_medium(const SceneView& v, int32_t material_id) {
    if (material_id < 0 || material_id >= v.material_medium_count) return -1;
    const int32_t m = v.material_medium_ids[material_id];
    return m >= 0 ? m : -1;
}

}  // namespace qaro::walks
