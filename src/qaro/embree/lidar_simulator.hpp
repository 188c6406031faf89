#pragma once
// Pulsed lidar on the CPU scene: first-return point clouds (direct mode) or
// full waveforms per pulse, convolved with the pulse shape, with the returns
// found in them (waveform mode).
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/lidar.hpp"
#include "core/result_records.hpp"
#include "core/walks/lidar_beam.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

using LidarResult = backend::LidarResult;
class WorkerPool;

// The (x, y, z) triple of pulse i in a flat array of pulse origins or directions.
inline float3 pulse_vector(const float* values, int32_t i) {
    return {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
}

// Values of one waveform-mode run, shared read-only by its workers.
struct LidarWaveformRun {
    const EmbreeSceneManager* scene = nullptr;
    RTCScene watertight = nullptr;  // a WatertightScene of the scene, or null
    const float* pulse_origins = nullptr;
    const float* pulse_directions = nullptr;
    int32_t num_pulses = 0;
    lidar::RangeWindow window;
    int32_t num_wavelengths = 1;
    const lidar::BeamPattern* beam = nullptr;
    float tan_half_angle = 0.0f;
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
    float* waveform = nullptr;  // the run's waveforms, one block per pulse
    // Post-processing done by the worker that traced the pulse: convolution with
    // the pulse (raw waveforms are written without a kernel) and its returns.
    const lidar::PulseKernel* kernel = nullptr;
    float peak_threshold = 1e-8f;
    int32_t max_returns = 0;
    std::vector<float>* pulse_points = nullptr;  // one list per pulse, or null
    const WorkerPool* pool = nullptr;            // workers return early once it is stopping
};

LidarResult simulate_lidar(EmbreeSceneManager& scene, const float* pulse_origins, const float* pulse_directions,
                           int num_pulses, float beam_half_angle_rad, int beam_samples_per_dim, float pulse_energy,
                           float sensor_area, float range_resolution, float min_range, float max_range,
                           int num_wavelengths, float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse,
                           bool direct_mode, int threads, std::function<void(long, long, float)> progress);

// What the shared lidar walks read of a run on the CPU scene.
walks::LidarView lidar_view(const EmbreeSceneManager& scene, const lidar::RangeWindow& window, int32_t num_wavelengths,
                            float tan_half_angle, float pulse_energy, float sensor_area);

// Takes pulses from `counter` until none is left and writes each pulse's
// waveform from its surface and volume returns, convolved with the pulse
// kernel, with the returns found in it.
void lidar_waveform_worker(std::atomic<int32_t>& counter, const LidarWaveformRun& run);

}  // namespace qaro::embree
