#pragma once
// Reverse radiative transfer to virtual leaves inside optical turbid media on
// the CPU: per leaf sample and band, the irradiance on the leaf's top and bottom
// side, the conditional direct irradiance and the probability of being sunlit.
#include <cstdint>

#include "core/result_records.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// Borrowed inputs of one run (n = n_samples, B = n_bands, M = the scene's optical
// turbid media, I = its instances). Null pointers mean absent where allowed.
struct TurbidLeafRRTParams {
    const float* positions = nullptr;          // 3 n, world space
    const float* normals = nullptr;            // 3 n, leaf normals (top side), any length
    const int* medium_ids = nullptr;           // n: medium holding the sample, -1 none
    const int* instance_ids = nullptr;         // n: instance of that medium; null means -1
    const int* active_medium_offsets = nullptr;  // n + 1: sample i owns active entries [o_i, o_i+1)
    const int* active_medium_ids = nullptr;      // medium id of each active entry
    const int* active_instance_ids = nullptr;    // instance id of each active entry
    int32_t n_samples = 0;
    int32_t n_active_entries = 0;           // length of active_medium_ids
    int32_t n_active_instance_entries = 0;  // length of active_instance_ids: must equal n_active_entries
    int32_t n_bands = 0;
    int32_t rays_per_sample = 0;   // rays per side, sample and band
    int32_t max_depth = 0;         // path segments of one ray
    uint64_t seed = 0;             // mixed into every random stream
    const float* sun_irradiance = nullptr;         // B, normal to the sun; null: no sun
    const float* sky_diffuse_radiance = nullptr;   // B uniform sky radiances
    const float* sky_directional_table = nullptr;  // 512 B, 16 zenith rows x 32 azimuth columns per band
    const float* medium_reflectance = nullptr;       // M B, medium-major: leaf upper side
    const float* medium_back_reflectance = nullptr;  // M B: leaf lower side
    const float* medium_transmittance = nullptr;     // M B
    bool thermal_mode = false;                       // surfaces and leaves become grey emitters
    const float* instance_lw_radiance = nullptr;     // I
    const float* instance_emissivity = nullptr;      // I
    float sun_dir[3] = {0.0f, 0.0f, 1.0f};           // toward the sun, any length
};

// Refuses, before any work, counts and ids a run would misuse: negative counts,
// active medium and instance arrays of different lengths, n * B at or above
// 2^31, active offsets that start below 0, decrease or end beyond the active
// arrays, medium or instance ids outside the scene, and
// positions, normals or a sun direction no ray can start from (not finite, or
// a zero normal). A zero sun direction is accepted: the sun then drops out.
void validate_turbid_leaf_rrt_params(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& params);

// The same checks against `media` optical turbid media and `instances` instances
// (any backend's scene).
void validate_turbid_leaf_rrt_params(const TurbidLeafRRTParams& params, int32_t media, int32_t instances);

// Validates the parameters, then traces on every hardware thread. Band-major
// results: band b of sample i at b * n + i.
TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(EmbreeSceneManager& scene, const TurbidLeafRRTParams& params);

}  // namespace qaro::embree
