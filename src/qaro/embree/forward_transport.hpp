#pragma once
// One photon of a forward (fPAR) run and its tallies: absorption in a layered
// grid, per triangle, per medium and on the terrain instance, energy leaving
// the scene, and next-event estimates of the radiance toward BRF directions.
#include <cstdint>

#include "embree/embree_scene_manager.hpp"
#include "embree/photon_emission.hpp"

namespace qaro::embree {

struct SharedTableLog;

struct ForwardSetup {
    int32_t nx = 0, ny = 0, n_layers = 0, n_bands = 0;
    const float* layer_heights = nullptr;  // n_layers + 1 ascending boundaries
    float cx = 0.0f, cy = 0.0f;
    double energy = 0.0;  // energy unit of one photon before the source probability
    float prob_sun = 1.0f;
    int32_t max_depth = 0, rr_depth = 0;
    const float* brf_directions = nullptr;  // num_brf_dirs float3, as given (unit vectors in media scenes)
    int32_t num_brf_dirs = 0;
    int32_t terrain_instance_id = -1;
};

// One tally slot's accumulators (null: not tallied). The per-triangle
// accumulator is shared by all slots; each slot logs its additions to it.
struct ForwardTallies {
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* medium = nullptr;
    double* leaf = nullptr;
    SharedTableLog* leaf_log = nullptr;
    const int32_t* leaf_offsets = nullptr;  // per instance, its first global triangle
    int64_t n_triangles = 0;
    double* brf = nullptr;
    double* albedo = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// `photon` is the worker's scratch, reset here for every photon.
void forward_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                            const ForwardTallies& tallies, Photon& photon);
void forward_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                          const ForwardTallies& tallies, Photon& photon);

}  // namespace qaro::embree
