#pragma once
// CPU forward (fPAR) run: photons from the sun and the sky tallied where they
// are absorbed (layered grid, triangles, media, terrain) and where they leave,
// with next-event BRF estimates toward given directions.
#include <functional>
#include <vector>

#include "core/result_records.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

backend::ForwardRadiationResult render_forward(EmbreeSceneManager& scene, int nx, int ny,
                                               const std::vector<float>& layer_heights, long num_photons,
                                               int n_bands, bool per_leaf, float prob_sun,
                                               const float* brf_directions, int num_brf_dirs, int max_depth,
                                               int rr_depth, int threads,
                                               std::function<void(long, long, float)> progress,
                                               int terrain_instance_id);

}  // namespace qaro::embree
