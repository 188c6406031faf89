#pragma once
// Per-pulse and per-bin steps of the lidar waveform post-processing, shared by
// the CPU loops and the CUDA kernels. Waveforms are [bin, wavelength] rows of
// one pulse; a return record is 8 floats: x, y, z, intensity, return number,
// returns of the pulse, range, pulse index.
#include <cstdint>

#include "core/vec.hpp"

namespace qaro::lidar {

constexpr int32_t kReturnRecordFloats = 8;

// First and last bin holding a positive sample; (num_bins, -1) when none.
QARO_HD void waveform_active_range(const float* raw, int32_t num_bins, int32_t num_wavelengths, int32_t& first,
                                   int32_t& last) {
    first = num_bins;
    last = -1;
    if (num_wavelengths < 1) return;
    for (int32_t b = 0; b < num_bins; ++b) {
        bool active = false;
        for (int32_t w = 0; w < num_wavelengths; ++w) active = active || raw[int64_t(b) * num_wavelengths + w] > 0.0f;
        if (!active) continue;
        if (first == num_bins) first = b;
        last = b;
    }
}

// Convolution of bin b with the taps for offsets -reach..reach (ascending, bins
// outside the waveform skipped), for every wavelength.
QARO_HD void convolve_waveform_bin(const float* raw, float* out, const float* taps, int32_t reach, int32_t b,
                                   int32_t num_bins, int32_t num_wavelengths) {
    const int64_t j0 = int64_t(b) - reach > 0 ? int64_t(b) - reach : 0;
    const int64_t j1 = int64_t(b) + reach < num_bins - 1 ? int64_t(b) + reach : num_bins - 1;
    for (int32_t w = 0; w < num_wavelengths; ++w) {
        float acc = 0.0f;
        for (int64_t j = j0; j <= j1; ++j) acc += taps[j - b + reach] * raw[j * num_wavelengths + w];
        out[int64_t(b) * num_wavelengths + w] = acc;
    }
}

// Waveform of bin b summed over wavelengths (ascending).
QARO_HD float waveform_intensity(const float* waveform, int32_t b, int32_t num_wavelengths) {
    float s = 0.0f;
    for (int32_t w = 0; w < num_wavelengths; ++w) s += waveform[int64_t(b) * num_wavelengths + w];
    return s;
}

// Strictly above both neighbours and the threshold; b must have two neighbours.
QARO_HD bool waveform_peak(const float* waveform, int32_t b, int32_t num_wavelengths, float threshold) {
    const float c = waveform_intensity(waveform, b, num_wavelengths);
    return c > waveform_intensity(waveform, b - 1, num_wavelengths) &&
           c > waveform_intensity(waveform, b + 1, num_wavelengths) && c > threshold;
}

// Peaks among bins lo..hi (lowest bins first), at most max_returns.
QARO_HD int32_t count_waveform_peaks(const float* waveform, int32_t lo, int32_t hi, int32_t num_wavelengths,
                                     float threshold, int32_t max_returns) {
    int32_t count = 0;
    for (int32_t b = lo; b <= hi && count < max_returns; ++b)
        if (waveform_peak(waveform, b, num_wavelengths, threshold)) ++count;
    return count;
}

// Writes the first `count` peaks among lo..hi as consecutive return records.
QARO_HD void write_waveform_peaks(const float* waveform, int32_t lo, int32_t hi, int32_t num_wavelengths,
                                  float threshold, int32_t count, float min_range, float resolution, float3 origin,
                                  float3 direction, int32_t pulse_index, float* records) {
    int32_t k = 0;
    for (int32_t b = lo; b <= hi && k < count; ++b) {
        if (!waveform_peak(waveform, b, num_wavelengths, threshold)) continue;
        const float r = min_range + (static_cast<float>(b) + 0.5f) * resolution;
        float* rec = records + int64_t(k) * kReturnRecordFloats;
        rec[0] = origin.x + r * direction.x;
        rec[1] = origin.y + r * direction.y;
        rec[2] = origin.z + r * direction.z;
        rec[3] = waveform_intensity(waveform, b, num_wavelengths);
        rec[4] = static_cast<float>(k + 1);
        rec[5] = static_cast<float>(count);
        rec[6] = r;
        rec[7] = static_cast<float>(pulse_index);
        ++k;
    }
}

}  // namespace qaro::lidar
