/*
 * Checks lidar settings, builds the beam footprint and the range kernel of the pulse, and turns
 * one pulse's raw waveform into return points. The validators come first: the later functions
 * convert floats to 32-bit counts and divide by the resolution and the pulse spread without
 * checking again. A raw waveform is then convolved with the kernel, and peaks are searched in the
 * waveform handed over, with the per-bin rules of lidar_waveform.hpp. No state is kept between
 * calls; the pattern, kernel and point list belong to the caller.
 */
#include "core/lidar.hpp"

#include <stdexcept>

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "core/lidar_waveform.hpp"

namespace qaro::lidar {
namespace {

// Largest int32_t, held as a double so that counts are compared exactly before they are narrowed.
constexpr double kMaxIndex = 2147483647.0;

// Half-width of the pulse kernel in bins, as a double so that oversized values
// can be refused before the integer conversion.
double kernel_half_width(float pulse_fwhm_ns, float range_resolution) {
    // Three standard deviations, not yet truncated. A 4 ns pulse has a sigma of about 0.2546, so
    // at resolution 0.15 this gives about 5.09 bins.
    return static_cast<double>(3.0f * pulse_range_sigma(pulse_fwhm_ns) / range_resolution);
}

}  // namespace

float pulse_range_sigma(float pulse_fwhm_ns) {
    // Light travels 0.29979247 length units per ns; the two-way path halves the
    // range extent; FWHM = 2.35482 standard deviations.
    return pulse_fwhm_ns * 0.29979247f * 0.5f / 2.35482f;
}

void validate_lidar_arguments(int32_t num_pulses, float range_resolution, float min_range, float max_range,
                              int32_t num_wavelengths, float pulse_fwhm_ns) {
    if (num_pulses < 0) throw std::invalid_argument("LiDAR num_pulses must not be negative");
    // The negated comparisons also refuse NaN, which fails every ordered comparison; 3.4028235e38
    // is the largest finite float.
    if (!(range_resolution > 0.0f) || !(range_resolution <= 3.4028235e38f))
        throw std::invalid_argument("LiDAR range_resolution must be positive and finite");
    if (!(std::fabs(min_range) <= 3.4028235e38f) || !(std::fabs(max_range) <= 3.4028235e38f))
        throw std::invalid_argument("LiDAR min_range and max_range must be finite");
    // Equal limits pass and give a single bin.
    if (!(max_range >= min_range)) throw std::invalid_argument("LiDAR max_range must not be below min_range");
    if (num_wavelengths < 1) throw std::invalid_argument("LiDAR num_wavelengths must be positive");
    if (!(pulse_fwhm_ns > 0.0f) || !(pulse_fwhm_ns <= 3.4028235e38f))
        throw std::invalid_argument("LiDAR pulse_fwhm_ns must be positive and finite");
    // Must precede the range_bin_count call below, whose cast to int32_t is undefined for a
    // quotient out of range. A difference that overflows to infinity is refused here too.
    if (!(static_cast<double>((max_range - min_range) / range_resolution) + 1.0 <= kMaxIndex))
        throw std::invalid_argument("LiDAR range bin count exceeds signed 32-bit indexing");
    // The kernel divides by the squared range spread: it must not underflow to zero.
    const float sigma = pulse_range_sigma(pulse_fwhm_ns);
    if (!(sigma * sigma >= 1.17549435e-38f))
        throw std::invalid_argument("LiDAR pulse_fwhm_ns is too small for a pulse kernel");
    if (!(2.0 * kernel_half_width(pulse_fwhm_ns, range_resolution) + 3.0 <= kMaxIndex))
        throw std::invalid_argument("LiDAR pulse kernel exceeds signed 32-bit indexing");
    // Every pulse is convolved with the whole kernel: one wider than 2^24 range
    // bins would take gigabytes and minutes per run for no meaningful waveform.
    if (!(2.0 * kernel_half_width(pulse_fwhm_ns, range_resolution) + 3.0 <= 16777216.0))
        throw std::invalid_argument("LiDAR pulse kernel exceeds 16777216 range bins (pulse_fwhm_ns too wide for "
                                    "range_resolution)");
    // From here bins and num_wavelengths are at least 1 and num_pulses is not negative, so the
    // casts to uint64_t cannot wrap.
    const int32_t bins = range_bin_count(min_range, max_range, range_resolution);
    backend::require_native_index(backend::checked_element_count(
                                      {static_cast<uint64_t>(bins), static_cast<uint64_t>(num_wavelengths)},
                                      "LiDAR waveform per pulse"),
                                  "LiDAR waveform per pulse");
    // The product is not used; the call is made for its check alone.
    backend::checked_element_count({static_cast<uint64_t>(num_pulses), static_cast<uint64_t>(bins),
                                    static_cast<uint64_t>(num_wavelengths)},
                                   "LiDAR waveform");
}

// With n = 46339 the full grid has 46340^2 = 2147395600 points, which still fits int32_t; 46341^2
// would not. Zero or negative sample counts pass, since make_beam_pattern turns them into a single
// central ray.
void validate_lidar_beam(int32_t beam_samples_per_dim, float beam_half_angle_rad, float pulse_energy,
                         float sensor_area, float peak_threshold) {
    // The pattern holds up to (n + 1)^2 samples, counted in 32 bits.
    if (beam_samples_per_dim > 46339)
        throw std::invalid_argument("LiDAR beam_samples_per_dim must be at most 46339");
    // tan(half-angle) spreads the beam samples: finite below a right angle.
    if (!(beam_half_angle_rad >= 0.0f && beam_half_angle_rad < 1.5707963f))
        throw std::invalid_argument("LiDAR beam_half_angle_rad must lie within [0, pi/2)");
    backend::require_finite(pulse_energy, "LiDAR pulse_energy");
    if (!(sensor_area >= 0.0f && sensor_area <= 3.4028235e38f))
        throw std::invalid_argument("LiDAR sensor_area must be finite and >= 0");
    backend::require_finite(peak_threshold, "LiDAR peak_threshold");
}

void validate_pulses(const float* origins, const float* directions, int32_t num_pulses) {
    // A negative count becomes 0 rather than wrapping to a huge size_t.
    const size_t n = num_pulses > 0 ? static_cast<size_t>(num_pulses) : 0;
    backend::require_bounded_values(origins, 3 * n, "pulse_origins");
    backend::require_directions(directions, n, "pulse_directions");
}

BeamPattern make_beam_pattern(int32_t samples_per_dim) {
    BeamPattern p;
    if (samples_per_dim > 0) {
        const int64_t n = samples_per_dim;
        double sum = 0.0;
        for (int64_t i = 0; i <= n; ++i) {
            for (int64_t j = 0; j <= n; ++j) {
                const float u = 2.0f * static_cast<float>(i) / static_cast<float>(n) - 1.0f;
                const float v = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
                const float r2 = u * u + v * v;
                // Keeps the grid points inside the unit disc; the small margin retains rim points
                // despite rounding. For n = 2 the four corners (r2 = 2) drop out and five of nine
                // points remain.
                if (r2 > 1.0001f) continue;
                const float w = std::exp(-0.5f * r2 / 0.50016385f);
                p.offset_a.push_back(v);
                p.offset_b.push_back(u);
                p.weights.push_back(w);
                sum += w;
            }
        }
        // For n = 2 the raw weights are 1 at the centre and about 0.368 at four rim points, so
        // they become about 0.405 and 0.149.
        for (float& w : p.weights) w = static_cast<float>(w / sum);
    }
    // Also reached with n = 1, where all four grid points are corners outside the disc.
    if (p.weights.empty()) {
        p.offset_a.assign(1, 0.0f);
        p.offset_b.assign(1, 0.0f);
        p.weights.assign(1, 1.0f);
    }
    return p;
}

int32_t range_bin_count(float min_range, float max_range, float range_resolution) {
    return static_cast<int32_t>((max_range - min_range) / range_resolution) + 1;
}

PulseKernel make_pulse_kernel(float pulse_fwhm_ns, float range_resolution) {
    PulseKernel k;
    const float s = pulse_range_sigma(pulse_fwhm_ns);
    k.half_width = static_cast<int32_t>(kernel_half_width(pulse_fwhm_ns, range_resolution));
    // One tap more on each side than the truncated half-width, so the kernel reaches at least
    // three sigma: a half-width of 5 gives 13 taps, for offsets -6 to 6.
    const int32_t taps = 2 * k.half_width + 3;
    k.taps.resize(static_cast<size_t>(taps));
    double sum = 0.0;
    for (int32_t t = 0; t < taps; ++t) {
        const float x = static_cast<float>(t - k.half_width - 1) * range_resolution;
        k.taps[t] = std::exp(-0.5f * x * x / (s * s));
        sum += k.taps[t];
    }
    // Unit sum keeps the energy of a return in the waveform's interior unchanged by the
    // convolution.
    for (float& v : k.taps) v = static_cast<float>(v / sum);
    return k;
}

void convolve_waveform(const float* raw, float* out, int32_t num_bins, int32_t num_wavelengths,
                       const PulseKernel& kernel) {
    // The reach is half_width + 1, matching the 2 * half_width + 3 taps. raw and out must not
    // overlap, because later bins still read earlier raw values. Near the ends the taps falling
    // outside are dropped without rescaling.
    for (int32_t b = 0; b < num_bins; ++b)
        convolve_waveform_bin(raw, out, kernel.taps.data(), kernel.half_width + 1, b, num_bins, num_wavelengths);
}

void append_waveform_peaks(const float* waveform, int32_t num_bins, int32_t num_wavelengths, const RangeWindow& win,
                           const float3& origin, const float3& direction, int32_t pulse_index, float peak_threshold,
                           int32_t max_returns, std::vector<float>& points) {
    // A peak needs two neighbours, so fewer than three bins cannot hold one.
    if (max_returns <= 0 || num_bins <= 2) return;
    // Counted before writing because each record stores the pulse's number of returns, already
    // capped at max_returns.
    const int32_t count = count_waveform_peaks(waveform, 1, num_bins - 2, num_wavelengths, peak_threshold, max_returns);
    const size_t at = points.size();
    points.resize(at + static_cast<size_t>(count) * kReturnRecordFloats);
    // The same bins and threshold as in the count, so exactly count records are filled. The
    // pointer is taken after the resize, which may move the storage.
    write_waveform_peaks(waveform, 1, num_bins - 2, num_wavelengths, peak_threshold, count, win.min_range,
                         win.resolution, origin, direction, pulse_index, points.data() + at);
}

}  // namespace qaro::lidar
