#pragma once
// The three per-thread steps of the GPU lidar waveform post-processing: the
// active bin range of a pulse, the convolution of one (pulse, bin) restricted
// to that range widened by the kernel reach, and the return records of a pulse.
// They call the per-bin rules of lidar_waveform.hpp that the CPU run uses.
#include <cstddef>
#include <cstdint>

#include "core/lidar_waveform.hpp"

namespace qaro::lidar {

// Device arrays and sizes of one post-processing; waveforms are [pulse, bin,
// wavelength].
struct LidarPostprocessArgs {
    const float* raw_waveform;
    float* convolved_waveform;      // zero-filled by the caller
    const float* kernel;            // 2 h + 1 taps for offsets -h..h
    int32_t* active_ranges;         // [pulse, 2]
    const float* pulse_origins;     // [pulse, 3]
    const float* pulse_directions;  // [pulse, 3]
    float* return_slots;            // [pulse, max_returns, 8]
    int32_t* peak_counts;           // [pulse]
    int32_t num_pulses;
    int32_t num_bins;
    int32_t num_wavelengths;
    int32_t kernel_half_width;  // h
    float min_range;
    float range_resolution;
    float peak_threshold;
    int32_t max_returns;
};

QARO_HD int64_t pulse_waveform_offset(const LidarPostprocessArgs& a, int64_t p) {
    return p * a.num_bins * a.num_wavelengths;
}

QARO_HD void find_pulse_active_range(const LidarPostprocessArgs& a, int64_t p) {
    int32_t first = a.num_bins, last = -1;
    if (a.num_bins >= 1)
        waveform_active_range(a.raw_waveform + pulse_waveform_offset(a, p), a.num_bins, a.num_wavelengths, first, last);
    a.active_ranges[2 * p] = first;
    a.active_ranges[2 * p + 1] = last;
}

// Thread `index` of num_pulses x num_bins; bins outside the widened range keep
// their zero.
QARO_HD void convolve_active_bin(const LidarPostprocessArgs& a, int64_t index) {
    const int64_t p = index / a.num_bins;
    const int32_t b = static_cast<int32_t>(index % a.num_bins);
    const int32_t first = a.active_ranges[2 * p], last = a.active_ranges[2 * p + 1];
    const int32_t h = a.kernel_half_width;
    if (last < first || a.num_wavelengths < 1) return;
    const int32_t lo = first - h > 0 ? first - h : 0;
    const int32_t hi = last + h < a.num_bins - 1 ? last + h : a.num_bins - 1;
    if (b < lo || b > hi) return;
    const int64_t at = pulse_waveform_offset(a, p);
    convolve_waveform_bin(a.raw_waveform + at, a.convolved_waveform + at, a.kernel, h, b, a.num_bins,
                          a.num_wavelengths);
}

QARO_HD void extract_pulse_peaks(const LidarPostprocessArgs& a, int64_t p) {
    const int32_t first = a.active_ranges[2 * p], last = a.active_ranges[2 * p + 1];
    a.peak_counts[p] = 0;
    if (last < first || a.max_returns < 1 || a.num_wavelengths < 1) return;
    const int32_t h = a.kernel_half_width;
    const int32_t lo = first - h > 1 ? first - h : 1;
    const int32_t hi = last + h < a.num_bins - 2 ? last + h : a.num_bins - 2;
    if (lo > hi) return;
    const float* waveform = a.convolved_waveform + pulse_waveform_offset(a, p);
    const int32_t count = count_waveform_peaks(waveform, lo, hi, a.num_wavelengths, a.peak_threshold, a.max_returns);
    a.peak_counts[p] = count;
    const float3 origin = make_f3(a.pulse_origins[3 * p], a.pulse_origins[3 * p + 1], a.pulse_origins[3 * p + 2]);
    const float3 direction =
        make_f3(a.pulse_directions[3 * p], a.pulse_directions[3 * p + 1], a.pulse_directions[3 * p + 2]);
    write_waveform_peaks(waveform, lo, hi, a.num_wavelengths, a.peak_threshold, count, a.min_range, a.range_resolution,
                         origin, direction, static_cast<int32_t>(p),
                         a.return_slots + p * a.max_returns * kReturnRecordFloats);
}

}  // namespace qaro::lidar
