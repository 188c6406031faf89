#pragma once
// Run-wide state of one backward render, shared by reference with its workers.
// A worker claims a row that no other worker holds and traces that row's next
// pass, so no accumulator element is written by two threads at once and every
// pixel adds its samples in pass order, whatever the worker count.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "embree/backward_renderer.hpp"

namespace qaro::embree {

struct BackwardRun {
    BackwardRun(const EmbreeSceneManager& s, const backend::OpticalProductRequest& r) : scene(s), request(r) {}

    const EmbreeSceneManager& scene;
    const backend::OpticalProductRequest& request;
    int width = 0, height = 0, bands = 0, workers = 1;
    int spp = 0, max_depth = 0, rr_depth = 0;
    bool reports_progress = false;  // an observer waits for each pass
    std::vector<double> sum;           // (y W + x) B + b
    std::vector<double> sum_sq;        // empty without the standard error
    std::vector<double> event_layers;  // 4 layers of W H B, empty without event_aov
    std::vector<double> order_layers;  // M + 2 layers of W H B, empty without scattering_order
    // Per row: 2 x (passes added) + 1 while a worker holds it.
    std::unique_ptr<std::atomic<int64_t>[]> row_states;
    std::atomic<uint64_t> next_row{0};  // where the next search for a free row starts (mod H)
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> ray_casts[3] = {0, 0, 0};  // camera, bounce, sun rays
};

// Body of worker t: traces the next pass of free rows until none is left.
void backward_worker(int t, BackwardRun& run, WorkerPool& pool);

}  // namespace qaro::embree
