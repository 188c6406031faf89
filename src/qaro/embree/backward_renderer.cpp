// The backward run: depth override, workers, per-pass progress and averaging.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/max_depth_override.hpp"
#include "embree/backward_run.hpp"
#include "embree/run_checks.hpp"
#include "turbid/turbid_part_instances.hpp"

namespace qaro::embree {
namespace {

using backend::OpticalProductRequest;
using backend::OpticalProductResult;

// Runs before anything is allocated or any worker starts, so a rejected call leaves no partial
// work. A width or height of 0 passes, and the run then averages empty vectors.
void check_backward_arguments(const EmbreeSceneManager& scene, int spp) {
    if (spp < 1) throw std::invalid_argument("Embree backward spp must be at least 1");
    // The sizes are later cast to unsigned 64-bit integers, where a negative one would turn into a
    // huge count.
    if (scene.sensor.width < 0 || scene.sensor.height < 0)
        throw std::invalid_argument("Embree backward sensor width and height must not be negative");
    check_scene_for_run(scene, backward_spectral_use(scene));
    // Leaves emit what their instance's Turbid source field holds: its parts must name their crowns.
    if (scene.emission_mode == 1)
        backend::require_observation_part_instances(scene, backend::TurbidObservationSourceKind::thermal_emission);
    else if (scene.emission_mode == 2)
        backend::require_observation_part_instances(scene, backend::TurbidObservationSourceKind::sif_emission);
}

// Sizes only the sums the request asks for. Workers test the optional vectors for emptiness before
// adding to them, so an unrequested one must stay empty.
void allocate_accumulators(BackwardRun& run) {
    const size_t layer = backend::checked_element_count(
        {static_cast<uint64_t>(run.width), static_cast<uint64_t>(run.height), static_cast<uint64_t>(run.bands)},
        "Embree backward image");
    run.sum.assign(layer, 0.0);
    if (run.request.standard_error) run.sum_sq.assign(layer, 0.0);
    // Layers lie one after another: event k of element i is at k * layer + i. With 4 x 3 pixels
    // and 2 bands a layer holds 24 values, so event 2 starts at 48.
    if (run.request.event_aov) run.event_layers.assign(4 * layer, 0.0);
    if (run.request.scattering_order) {
        // Computed in 64 bits; the layers must stay within signed 32-bit indexing.
        const size_t layers = static_cast<size_t>(static_cast<int64_t>(run.request.max_output_order) + 2);
        const char* name = "Embree backward scattering-order layers";
        const size_t count = backend::checked_element_count({layers, layer}, name);
        backend::require_native_index(count, name);
        // Each worker keeps one pixel's layers, also for an empty image.
        backend::require_native_index(backend::checked_element_count({layers, static_cast<uint64_t>(run.bands)}, name),
                                      name);
        run.order_layers.assign(count, 0.0);
    }
    // One counter per row, not per pass: the pass count may be huge.
    run.row_states.reset(new std::atomic<int64_t>[static_cast<size_t>(run.height)]);
    // An even state marks a free row. Claiming turns 0 into 1 and releasing after the first pass
    // stores 2; a state of 5 means two passes added and a third being traced.
    for (int y = 0; y < run.height; ++y) run.row_states[y].store(0);
}

// Whether every row has added `passes` passes; rows below `from` are known to
// have, and `from` moves past those found so.
bool all_rows_passed(const BackwardRun& run, int passes, int& from) {
    while (from < run.height && (run.row_states[from].load(std::memory_order_acquire) >> 1) >= passes) ++from;
    return from == run.height;
}

// Scales in double and narrows last, so each element is rounded to float once.
std::vector<float> scaled(const std::vector<double>& values, double factor) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i] * factor);
    return out;
}

// Standard error of the mean from the sums of values and of their squares.
std::vector<float> standard_error(const BackwardRun& run, double inv) {
    std::vector<float> out(run.sum.size(), 0.0f);
    // One pass gives no spread to estimate, and the divisor spp - 1 below would be 0; the error is
    // reported as 0.
    if (run.spp <= 1) return out;
    for (size_t i = 0; i < out.size(); ++i) {
        // Samples 1 and 3 give sum 4, sum_sq 10 and inv 0.5: the variance is (10 - 8) / 1 = 2 and
        // the error sqrt(2 * 0.5) = 1.
        double var = (run.sum_sq[i] - run.sum[i] * run.sum[i] * inv) / static_cast<double>(run.spp - 1);
        // Rounding can push the difference of nearly equal terms just below zero, and the square
        // root would then be NaN.
        if (var < 0.0) var = 0.0;
        out[i] = static_cast<float>(std::sqrt(var * inv));
    }
    return out;
}

// Must run after the workers have finished. A pass whose camera ray could not start adds nothing
// to its pixel but still counts in the divisor, so it weighs as zero radiance.
void average_into(const BackwardRun& run, OpticalProductResult& result) {
    const double inv = 1.0 / static_cast<double>(run.spp);
    result.radiance = scaled(run.sum, inv);
    if (run.request.standard_error) result.standard_error = standard_error(run, inv);
    if (run.request.event_aov) result.event_aov = scaled(run.event_layers, inv);
    if (run.request.scattering_order) {
        result.order_layers = run.request.max_output_order + 2;
        result.scattering_order = scaled(run.order_layers, inv);
    }
}

}  // namespace

OpticalProductResult render_backward(EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth, int threads,
                                     ProgressCallback progress, const OpticalProductRequest& request,
                                     BackwardRunStats* stats) {
    check_backward_arguments(scene, spp);
    max_depth = max_depth_from_environment(max_depth, "[CPU bwd]");

    // The run holds references to the scene and the request, so both must stay alive until the
    // workers are done.
    BackwardRun run(scene, request);
    run.width = scene.sensor.width;
    run.height = scene.sensor.height;
    run.bands = scene.n_bands;
    run.spp = spp;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;
    run.workers = resolve_worker_count(threads);
    // Has to agree with the observer set up below: workers wake the pool after a row only when
    // this is set, and the observer sleeps until woken.
    run.reports_progress = static_cast<bool>(progress);

    OpticalProductResult result;
    result.width = run.width;
    result.height = run.height;
    result.n_bands = run.bands;
    result.identity = backend::make_identity(backend::NativeBackend::embree, backend::NativeWorkflow::optical_backward,
                                             "embree.cpu.optical_backward");

    // Taken before the allocation, so the reported times include it.
    const auto start = std::chrono::system_clock::now();
    allocate_accumulators(run);

    WorkerPool pool(run.workers);
    std::function<void()> observer;
    if (progress) {
        observer = [&] {
            for (int s = 0; s < spp; ++s) {
                // Starts again at row 0 for each pass, because rows that finished the previous
                // pass may not have finished this one. Within a pass it persists across wake-ups,
                // which spares rescanning finished rows.
                int rows_done = 0;
                if (!pool.wait([&] { return all_rows_passed(run, s + 1, rows_done); })) return;
                const float ns = std::chrono::duration<float, std::nano>(std::chrono::system_clock::now() - start).count();
                progress(s + 1, spp, ns / 1e6f);
            }
        };
    }
    pool.run([&](int t) { backward_worker(t, run, pool); }, observer);

    average_into(run, result);
    // Each worker adds its counters to the run once, after its last row, so the totals are
    // complete only here.
    if (stats != nullptr) {
        stats->samples = run.samples.load();
        stats->camera_rays = run.ray_casts[0].load();
        stats->bounce_rays = run.ray_casts[1].load();
        stats->sun_rays = run.ray_casts[2].load();
        stats->ray_casts = stats->camera_rays + stats->bounce_rays + stats->sun_rays;
    }
    return result;
}

}  // namespace qaro::embree
