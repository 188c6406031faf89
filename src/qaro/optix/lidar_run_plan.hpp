#pragma once
// Host side of the OptiX lidar run: the arguments it refuses (the CPU run's
// checks and messages), the beam grid and pulse kernel shared with the CPU, the
// checked buffer sizes, and the flattening of the device's return records.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/lidar.hpp"

namespace qaro::optix {

struct LidarRunArguments {
    int32_t num_pulses = 0;
    int32_t beam_samples_per_dim = 10;
    float range_resolution = 0.15f;
    float min_range = 0.0f;
    float max_range = 100.0f;
    int32_t num_wavelengths = 1;
    float pulse_fwhm_ns = 4.0f;
    int32_t max_returns_per_pulse = 5;
    bool direct_mode = false;
};

struct LidarRunPlan {
    lidar::BeamPattern beam;    // one central sample in direct mode or for
                                // beam_samples_per_dim <= 0
    lidar::PulseKernel kernel;  // taps for offsets -h..h
    int32_t kernel_half_width;  // h
    int32_t num_bins;
    int32_t beam_samples;
    size_t paths;            // launch width x height
    size_t waveform_values;  // pulses x bins x wavelengths (0 in direct mode)
    size_t return_slots;     // pulses x max returns (0 in direct mode)
};

// Refuses bad arguments before any device work (std::invalid_argument, the
// CPU backend's messages), then sizes every buffer with checked products.
LidarRunPlan plan_lidar_run(const LidarRunArguments& args);

// The kept returns of every pulse, in pulse order: the first min(count, max)
// 8-float records of each pulse's slots.
std::vector<float> flatten_waveform_returns(const std::vector<int32_t>& peak_counts,
                                            const std::vector<float>& return_slots, int32_t max_returns);

// Direct points (x, y, z, intensity, pulse, range) as 8-float return records
// (x, y, z, intensity, 1, 1, range, pulse).
std::vector<float> flatten_direct_points(const std::vector<float>& direct_points, size_t count);

}  // namespace qaro::optix
