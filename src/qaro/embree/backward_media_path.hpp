#pragma once
// Backward sample path through scenes that hold optical turbid media: traces the
// complete sample of pixel (x, y) in pass s, seeded as the surface path is, and
// adds it into the accumulators (null for an accumulator not requested) with the
// surface path's indexing.
#include "core/result_records.hpp"
#include "embree/backward_renderer.hpp"

namespace qaro::embree {

void backward_path_media(const EmbreeSceneManager& scene, int x, int y, int s, double* sum, double* sum_sq,
                         double* event_layers, double* order_layers, int n_bands, int max_depth, int rr_depth,
                         const backend::OpticalProductRequest& request, BackwardThreadScratch& scratch);

}  // namespace qaro::embree
