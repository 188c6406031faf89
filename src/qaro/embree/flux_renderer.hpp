#pragma once
// CPU flux run: photons from the sun and the sky tallied into downwelling and
// upwelling grids of vertical columns, with the absorption tallies of scenes
// that hold optical turbid media.
#include <functional>

#include "core/result_records.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

backend::FluxResult render_flux(EmbreeSceneManager& scene, int nx, int ny, long num_photons, int n_bands,
                                float prob_sun, int max_bounces, int max_depth, int rr_depth, int threads,
                                std::function<void(long, long, float)> progress, bool decompose);

}  // namespace qaro::embree
