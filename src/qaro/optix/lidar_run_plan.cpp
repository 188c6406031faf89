/*
 * Turns the arguments of a lidar run into a plan of kernel, beam grid and element counts, then
 * packs the returned records into one flat list. Planning validates first, so the sizes are
 * computed only from accepted arguments. Waveform and direct runs use different flatteners, but
 * both emit records of the same width.
 */
#include "optix/lidar_run_plan.hpp"

#include <algorithm>

#include "core/lidar_waveform.hpp"
#include "optix/run_planning.hpp"

namespace qaro::optix {

LidarRunPlan plan_lidar_run(const LidarRunArguments& a) {
    lidar::validate_lidar_arguments(a.num_pulses, a.range_resolution, a.min_range, a.max_range, a.num_wavelengths,
                                    a.pulse_fwhm_ns);
    LidarRunPlan plan;
    plan.beam = lidar::make_beam_pattern(a.direct_mode ? 0 : a.beam_samples_per_dim);
    plan.kernel = lidar::make_pulse_kernel(a.pulse_fwhm_ns, a.range_resolution);
    // The CPU kernel holds 2 w + 3 taps for a half width w: h = w + 1 on the
    // device.
    plan.kernel_half_width = plan.kernel.half_width + 1;
    plan.num_bins = lidar::range_bin_count(a.min_range, a.max_range, a.range_resolution);
    plan.beam_samples = plan.beam.count();
    const uint64_t pulses = static_cast<uint64_t>(a.num_pulses);
    // Widened to 64 bits before multiplying: 100000 pulses with 100 beam samples give 10000000
    // paths.
    plan.paths = checked_device_elements({pulses, static_cast<uint64_t>(plan.beam_samples)}, "LiDAR beam paths");
    plan.waveform_values = 0;
    plan.return_slots = 0;
    if (!a.direct_mode) {
        plan.waveform_values = checked_device_elements(
            {pulses, static_cast<uint64_t>(plan.num_bins), static_cast<uint64_t>(a.num_wavelengths)}, "LiDAR waveform");
        // A limit of zero or below keeps no returns, so the slot count becomes 0 instead of a huge
        // unsigned number.
        const uint64_t kept = a.max_returns_per_pulse > 0 ? static_cast<uint64_t>(a.max_returns_per_pulse) : 0;
        plan.return_slots = checked_device_elements({pulses, kept}, "LiDAR return slots");
        // The result is dropped on purpose; the call only checks that the slots counted in floats
        // also pass.
        checked_device_elements({plan.return_slots, lidar::kReturnRecordFloats}, "LiDAR return slots");
    }
    return plan;
}

std::vector<float> flatten_waveform_returns(const std::vector<int32_t>& peak_counts,
                                            const std::vector<float>& return_slots, int32_t max_returns) {
    std::vector<float> points;
    if (max_returns < 1) return points;
    const size_t record = lidar::kReturnRecordFloats;
    size_t total = 0;
    for (int32_t c : peak_counts) total += static_cast<size_t>(std::clamp(c, 0, max_returns));
    points.reserve(total * record);
    for (size_t p = 0; p < peak_counts.size(); ++p) {
        // Counts can exceed the slots held: with max_returns 5, a count of 7 keeps 5 and a
        // negative count keeps 0.
        const size_t kept = static_cast<size_t>(std::clamp(peak_counts[p], 0, max_returns));
        // Pulses sit at a fixed stride however few returns they have; with 5 slots of 8 floats,
        // pulse 2 starts at float 80.
        const float* first = return_slots.data() + p * static_cast<size_t>(max_returns) * record;
        points.insert(points.end(), first, first + kept * record);
    }
    return points;
}

std::vector<float> flatten_direct_points(const std::vector<float>& direct_points, size_t count) {
    std::vector<float> points;
    points.reserve(count * lidar::kReturnRecordFloats);
    for (size_t k = 0; k < count; ++k) {
        const float* d = direct_points.data() + 6 * k;
        // Range and pulse swap places here, so d[5] precedes d[4].
        points.insert(points.end(), {d[0], d[1], d[2], d[3], 1.0f, 1.0f, d[5], d[4]});
    }
    return points;
}

}  // namespace qaro::optix
