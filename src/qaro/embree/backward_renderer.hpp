#pragma once
// CPU backward (camera) path tracer: the mean radiance of `spp` sample passes per
// pixel and band of the scene's sensor image, with the optional standard error,
// event layers and scattering-order layers.
#include <cstdint>
#include <vector>

#include "core/result_records.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {

// Work counters of a run, for benchmarks: samples traced and ray casts issued
// (closest-hit queries and shadow tests toward the sun), in total and by kind.
struct BackwardRunStats {
    uint64_t samples = 0;
    uint64_t ray_casts = 0;
    uint64_t camera_rays = 0;  // closest hits from the camera
    uint64_t bounce_rays = 0;  // closest hits after a scattering
    uint64_t sun_rays = 0;     // shadow tests toward the sun
};

// Renders the scene's camera image. `threads` below 1 means the hardware
// concurrency; `progress` is called on the calling thread after each finished
// pass with (passes done, spp, elapsed milliseconds). Throws std::invalid_argument
// for spp below 1, a negative image size or scene tables the run would read
// outside of; an exception of a worker or of `progress` stops the run and is
// rethrown here.
backend::OpticalProductResult render_backward(EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth,
                                              int threads, ProgressCallback progress,
                                              const backend::OpticalProductRequest& request,
                                              BackwardRunStats* stats = nullptr);

}  // namespace qaro::embree
