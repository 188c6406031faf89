#pragma once
// Lidar geometry and radiometry shared by every backend: the beam footprint
// pattern, range bins, the emitted pulse shape, the radiometric return of a
// surface and of a vegetation volume, and the post-processing of waveforms
// (convolution with the pulse and peak detection).
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/vec.hpp"

namespace qaro::lidar {

// Sample offsets (a, b) across the beam footprint, in units of the beam's
// half-angle tangent, with Gaussian weights summing to 1.
struct BeamPattern {
    std::vector<float> offset_a;
    std::vector<float> offset_b;
    std::vector<float> weights;
    int32_t count() const { return static_cast<int32_t>(weights.size()); }
};

// Gaussian range kernel of the emitted pulse: 2 * half_width + 3 normalised taps.
struct PulseKernel {
    int32_t half_width = 0;
    std::vector<float> taps;
};

struct RangeWindow {
    float min_range = 0.0f;
    float max_range = 0.0f;
    float resolution = 0.0f;
    int32_t num_bins = 0;
};

// Refuses arguments that give divisions by zero, NaN waveforms or sizes beyond
// signed 32-bit indexing (std::invalid_argument), before anything is allocated.
void validate_lidar_arguments(int32_t num_pulses, float range_resolution, float min_range, float max_range,
                              int32_t num_wavelengths, float pulse_fwhm_ns);

// Refuses a beam pattern too large for 32-bit counts, a beam half-angle outside
// [0, pi/2), a non-finite pulse energy or peak threshold and a negative or
// non-finite sensor area.
void validate_lidar_beam(int32_t beam_samples_per_dim, float beam_half_angle_rad, float pulse_energy,
                         float sensor_area, float peak_threshold);

// Refuses pulse origins that are not finite or beyond the coordinate bound and
// directions that are not finite non-zero vectors (3 * num_pulses values each).
void validate_pulses(const float* origins, const float* directions, int32_t num_pulses);

BeamPattern make_beam_pattern(int32_t samples_per_dim);
int32_t range_bin_count(float min_range, float max_range, float range_resolution);
float pulse_range_sigma(float pulse_fwhm_ns);
PulseKernel make_pulse_kernel(float pulse_fwhm_ns, float range_resolution);

// Convolves one pulse's raw waveform (bin, wavelength) with the pulse kernel.
void convolve_waveform(const float* raw, float* out, int32_t num_bins, int32_t num_wavelengths,
                       const PulseKernel& kernel);

// Appends up to max_returns local maxima (summed over wavelengths, strictly above
// both neighbours and the threshold) of one pulse's waveform as 8-float points:
// x, y, z, intensity, return number, returns of the pulse, range, pulse index.
void append_waveform_peaks(const float* waveform, int32_t num_bins, int32_t num_wavelengths, const RangeWindow& w,
                           const float3& origin, const float3& direction, int32_t pulse_index,
                           float peak_threshold, int32_t max_returns, std::vector<float>& points);

// Lambertian surface return at range R seen at |cos| c by a receiver of area A:
// energy * (A / R^2) * c / pi, per unit reflectance.
QARO_HD float surface_return(float energy, float area, float range, float cos_incidence) {
    return energy * (area / (range * range)) * cos_incidence / 3.14159265f;
}

// Volume backscatter phase factor of a leaf-angle distribution for a beam with
// zenith cosine mu.
QARO_HD float backscatter_gamma(int32_t leaf_angle_type, float mu) {
    switch (leaf_angle_type) {
        case 0: return 0.33333334f;
        case 1: return 0.625f * mu * mu + 0.125f;
        case 2: return 0.375f - 0.125f * mu * mu;
        default: return 0.25f * mu * mu + 0.25f;
    }
}

// First and last bin whose centre lies in [ra, rb); last < first when none.
QARO_HD void segment_bins(float ra, float rb, float min_range, float resolution, int32_t num_bins, int32_t& first,
                          int32_t& last) {
    const float a = std::ceil((ra - min_range) / resolution - 0.5f);
    const float b = std::ceil((rb - min_range) / resolution - 0.5f) - 1.0f;
    first = a > 0.0f ? (a < static_cast<float>(num_bins) ? static_cast<int32_t>(a) : num_bins) : 0;
    last = b < static_cast<float>(num_bins - 1) ? (b > -1.0f ? static_cast<int32_t>(b) : -1) : num_bins - 1;
}

// Bin holding range r (truncation), -1 outside [0, num_bins).
QARO_HD int32_t range_bin(float r, float min_range, float resolution, int32_t num_bins) {
    const float f = (r - min_range) / resolution;
    if (!(f >= 0.0f) || !(f < static_cast<float>(num_bins))) return -1;
    return static_cast<int32_t>(f);
}

QARO_HD float bin_centre(int32_t k, float min_range, float resolution) {
    return min_range + (static_cast<float>(k) + 0.5f) * resolution;
}

}  // namespace qaro::lidar
