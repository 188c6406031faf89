/*
 * Checks a lidar request, prepares what its pulses share and runs them on a worker pool in one of
 * two modes. Direct mode traces one ray per pulse and keeps the first return, while waveform mode
 * accumulates a beam of samples into bins and searches the convolved waveform. Workers take pulse
 * indices from an atomic counter and write to storage reserved for that pulse, and the points are
 * joined in pulse order afterwards. The point order therefore does not depend on thread count or
 * timing.
 */
#include "embree/lidar_simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/unit_vectors.hpp"
#include "core/walks/lidar_beam.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/run_checks.hpp"
#include "embree/run_clock.hpp"
#include "embree/watertight_scene.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

// Filled by position in simulate_lidar, so reordering the fields means changing that initialiser
// too. The pointers are borrowed and must stay valid until the pool has finished.
struct DirectRun {
    const EmbreeSceneManager* scene = nullptr;
    RTCScene watertight = nullptr;
    const float* pulse_origins = nullptr;
    const float* pulse_directions = nullptr;
    int32_t num_pulses = 0;
    walks::LidarView view;
};

// First return of each pulse along its axis, with the band-0 reflectance of
// the surface hit, written to the pulse's own slot.
void lidar_direct_worker(std::atomic<int32_t>& counter, const DirectRun& run, const WorkerPool& pool,
                         std::vector<float>& slots, std::vector<uint8_t>& returned) {
    const EmbreeTracer tracer(*run.scene, run.watertight);
    while (!pool.stopping()) {
        const int32_t i = counter.fetch_add(1);
        if (i >= run.num_pulses) return;
        const walks::DirectReturn r =
            walks::direct_return(tracer, run.view, pulse_vector(run.pulse_origins, i), pulse_vector(run.pulse_directions, i));
        // A pulse without a hit leaves its returned flag at 0, and its slot is skipped when the
        // points are gathered.
        if (!r.found) continue;
        // One point is 8 floats: position, intensity, two fields fixed at 1 here, range and pulse
        // index.
        const float record[8] = {r.position.x, r.position.y, r.position.z, r.intensity, 1.0f, 1.0f, r.range,
                                 static_cast<float>(i)};
        // Pulse i owns floats 8i to 8i + 7, so pulse 2 writes 16 to 23 and workers do not overlap.
        std::copy(record, record + 8, slots.begin() + 8 * static_cast<size_t>(i));
        returned[static_cast<size_t>(i)] = 1;
    }
}

// The points come out in pulse order, whichever worker traced each pulse.
std::vector<float> run_direct_mode(const DirectRun& run, int threads) {
    const size_t pulses = static_cast<size_t>(run.num_pulses);
    std::vector<float> slots(8 * pulses);
    // Bytes rather than vector<bool>, whose packed bits would make neighbouring pulses share a
    // byte and race between workers.
    std::vector<uint8_t> returned(pulses, 0);
    std::atomic<int32_t> counter{0};
    WorkerPool pool(threads);
    pool.run([&](int) { lidar_direct_worker(counter, run, pool, slots, returned); });
    std::vector<float> points;
    // Runs after the pool, on one thread, and closes the gaps left by pulses without a return. If
    // pulses 0 and 2 of three hit, the result is 16 floats.
    for (size_t i = 0; i < pulses; ++i)
        if (returned[i] != 0) points.insert(points.end(), slots.begin() + 8 * i, slots.begin() + 8 * (i + 1));
    return points;
}

}  // namespace

LidarResult simulate_lidar(EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                           int num_pulses, float beam_half_angle_rad, int beam_samples_per_dim, float pulse_energy,
                           float sensor_area, float range_resolution, float min_range, float max_range,
                           int num_wavelengths, float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse,
                           bool direct_mode, int threads, std::function<void(long, long, float)> progress) {
    // Arguments are checked before anything is derived from them: the bin count, the kernel and
    // the allocations below all depend on these values.
    lidar::validate_lidar_arguments(num_pulses, range_resolution, min_range, max_range, num_wavelengths,
                                    pulse_fwhm_ns);
    lidar::validate_lidar_beam(beam_samples_per_dim, beam_half_angle_rad, pulse_energy, sensor_area, peak_threshold);
    lidar::validate_pulses(pulse_origins, pulse_directions, num_pulses);
    // Wavelength channel w reads band w of the materials' spectra.
    if (num_wavelengths > scene.n_bands)
        throw std::invalid_argument("LiDAR num_wavelengths must not exceed the scene's band count");
    // Every material hit is read at its offset for each wavelength, whatever its type.
    SpectralUse use;
    // Set before the scene check, which takes it as the number of spectral values each material
    // must provide.
    use.values_per_material = num_wavelengths;
    check_scene_for_run(scene, use);
    // Beam footprints and return positions are laid out along unit directions.
    const std::vector<float> directions = unit_vectors_of(pulse_directions, static_cast<size_t>(num_pulses));
    const lidar::BeamPattern beam = lidar::make_beam_pattern(beam_samples_per_dim);
    // The bin count is derived once and stored in the window, so the waveform size, the workers'
    // offsets and the result's num_bins agree.
    const lidar::RangeWindow window{min_range, max_range, range_resolution,
                                    lidar::range_bin_count(min_range, max_range, range_resolution)};
    const lidar::PulseKernel kernel = lidar::make_pulse_kernel(pulse_fwhm_ns, range_resolution);
    // Resolved before printing, so the message shows the thread count the pool is given.
    threads = resolve_worker_count(threads);
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : beam.count(), direct_mode ? "direct" : "waveform", threads);
    const auto start = std::chrono::system_clock::now();
    // Beams aimed along a grid meet the edges of a triangulated surface exactly.
    const WatertightScene watertight(scene);
    LidarResult result;
    result.num_bins = window.num_bins;
    if (direct_mode) {
        // The beam's tangent is 0 because direct mode traces the pulse axis alone.
        const DirectRun run{&scene, watertight.top(), pulse_origins, directions.data(), num_pulses,
                            lidar_view(scene, window, num_wavelengths, 0.0f, pulse_energy, sensor_area)};
        result.points = run_direct_mode(run, threads);
    } else {
        // The first factor is widened to size_t, so the whole product is computed in that type
        // instead of overflowing int on large runs.
        result.waveform.assign(static_cast<size_t>(num_pulses) * window.num_bins * num_wavelengths, 0.0f);
        LidarWaveformRun run;
        run.scene = &scene;
        run.watertight = watertight.top();
        run.pulse_origins = pulse_origins;
        run.pulse_directions = directions.data();
        run.num_pulses = num_pulses;
        run.window = window;
        run.num_wavelengths = num_wavelengths;
        run.beam = &beam;
        // The angle is turned into a tangent once here, not for each beam sample.
        run.tan_half_angle = std::tan(beam_half_angle_rad);
        run.pulse_energy = pulse_energy;
        run.sensor_area = sensor_area;
        run.waveform = result.waveform.data();
        run.kernel = &kernel;
        run.peak_threshold = peak_threshold;
        run.max_returns = max_returns_per_pulse;
        // One list per pulse lets workers append returns without a lock. The outer vector keeps
        // its size during the run, so the pointer handed over stays valid.
        std::vector<std::vector<float>> pulse_points(static_cast<size_t>(num_pulses));
        run.pulse_points = pulse_points.data();
        std::atomic<int32_t> counter{0};
        WorkerPool pool(threads);
        // Gives the workers the stop flag they test between pulses. The pool has to exist first,
        // and it is set before the workers start.
        run.pool = &pool;
        pool.run([&](int) { lidar_waveform_worker(counter, run); });
        // Joining by pulse index gives the same order however the pulses were shared among
        // threads.
        for (const std::vector<float>& p : pulse_points) result.points.insert(result.points.end(), p.begin(), p.end());
    }
    // Both modes share the stride of 8 floats per point, so 24 floats count as 3 returns.
    result.num_returns = static_cast<int32_t>(result.points.size() / 8);
    // Progress is reported once, at completion, and an empty callback is skipped.
    if (progress) progress(num_pulses, num_pulses, elapsed_milliseconds(start));
    return result;
}

}  // namespace qaro::embree
