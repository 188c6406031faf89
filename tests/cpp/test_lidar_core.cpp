/*
 * Checks the LiDAR building blocks on small hand-made inputs, with no scene: footprint sampling,
 * range bins, the pulse kernel, waveforms and their peaks, argument checks and radiometric
 * factors. Raw energy is laid out by pulse, then bin, then wavelength; it is convolved with the
 * kernel one pulse at a time, and the result is searched for peaks, which become points of 8
 * floats. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/lidar.hpp"

using namespace qaro;
using namespace qaro::lidar;

namespace {

// Only std::invalid_argument is turned into its message; another exception type would escape and
// fail the test. Accepted arguments reach the last return.
std::string validation_error(int32_t pulses, float res, float lo, float hi, int32_t wl, float fwhm) {
    try {
        validate_lidar_arguments(pulses, res, lo, hi, wl, fwhm);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(LidarBeam, FootprintPatterns) {
    const BeamPattern p2 = make_beam_pattern(2);
    ASSERT_EQ(p2.count(), 5);  // the 3 x 3 grid without its corners
    const float total = std::accumulate(p2.weights.begin(), p2.weights.end(), 0.0f);
    EXPECT_NEAR(total, 1.0f, 1e-6f);
    for (int i = 0; i < p2.count(); ++i) {
        const bool centre = p2.offset_a[i] == 0.0f && p2.offset_b[i] == 0.0f;
        if (!centre) {
            // Index 2 must be the centre sample, the middle of the five; if the order changed,
            // some sample would be compared with itself and fail.
            EXPECT_LT(p2.weights[i], p2.weights[2]);
        }
        EXPECT_LE(p2.offset_a[i] * p2.offset_a[i] + p2.offset_b[i] * p2.offset_b[i], 1.0001f);
    }
    for (int n : {0, -1}) {
        const BeamPattern p = make_beam_pattern(n);
        ASSERT_EQ(p.count(), 1);
        EXPECT_EQ(p.weights[0], 1.0f);
        EXPECT_EQ(p.offset_a[0], 0.0f);
    }
    EXPECT_EQ(make_beam_pattern(10).count(), 81);  // lattice points of radius 5 inside the disk
}

TEST(LidarBins, CountsCentresAndSegments) {
    // The count is floor(span / resolution) + 1: 200 + 1 here and 666 + 1 below. The extra bin
    // gives a target exactly at the maximum range a place.
    EXPECT_EQ(range_bin_count(0.0f, 100.0f, 0.5f), 201);
    EXPECT_EQ(range_bin_count(0.0f, 100.0f, 0.15f), 667);
    EXPECT_FLOAT_EQ(bin_centre(3, 1.0f, 0.5f), 2.75f);
    EXPECT_EQ(range_bin(10.0f, 0.0f, 0.15f, 667), 66);
    // -0.1 / 0.15 is about -0.67, which plain truncation would put into bin 0.
    EXPECT_EQ(range_bin(-0.1f, 0.0f, 0.15f, 667), -1);
    int32_t a, b;
    segment_bins(1.0f, 2.0f, 0.0f, 0.5f, 10, a, b);  // centres 1.25 and 1.75 (1.0 < first centre)
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    segment_bins(1.25f, 1.75f, 0.0f, 0.5f, 10, a, b);  // [1.25, 1.75): the centre 1.25 only
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    segment_bins(-50.0f, 500.0f, 0.0f, 0.5f, 10, a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 9);
    // The grid ends at 5, so nothing is covered. An empty result has its last bin below its first,
    // and an inclusive loop over it runs zero times.
    segment_bins(20.0f, 30.0f, 0.0f, 0.5f, 10, a, b);
    EXPECT_LT(b, a);
}

TEST(LidarKernel, GaussianPulseShape) {
    const PulseKernel k = make_pulse_kernel(1.0f, 0.15f);
    EXPECT_NEAR(pulse_range_sigma(1.0f), 0.0637, 1e-3);
    EXPECT_EQ(k.half_width, 1);
    ASSERT_EQ(k.taps.size(), 5u);
    EXPECT_FLOAT_EQ(k.taps[0], k.taps[4]);
    EXPECT_FLOAT_EQ(k.taps[1], k.taps[3]);
    // The five taps are symmetric about index 2, so the centre is not at index half_width, which
    // is 1.
    EXPECT_GT(k.taps[2], k.taps[1]);
    EXPECT_NEAR(std::accumulate(k.taps.begin(), k.taps.end(), 0.0f), 1.0f, 1e-6f);
}

TEST(LidarWaveform, ConvolutionKeepsEnergyAndPeaksAreStrict) {
    const PulseKernel k = make_pulse_kernel(4.0f, 0.15f);
    const int bins = 100, wl = 2;
    // The output starts at -1 so that a bin the convolution leaves unwritten spoils the sums
    // below.
    std::vector<float> raw(2 * bins * wl, 0.0f), w(raw.size(), -1.0f);
    raw[(0 * bins + 40) * wl + 0] = 1.0f;
    raw[(0 * bins + 40) * wl + 1] = 2.0f;
    raw[(1 * bins + 70) * wl + 1] = 3.0f;
    for (int p = 0; p < 2; ++p) convolve_waveform(&raw[p * bins * wl], &w[p * bins * wl], bins, wl, k);
    double s0 = 0.0, s1 = 0.0;
    for (int i = 0; i < bins; ++i) s0 += w[(0 * bins + i) * wl + 1], s1 += w[(1 * bins + i) * wl + 1];
    EXPECT_NEAR(s0, 2.0, 1e-5);
    EXPECT_NEAR(s1, 3.0, 1e-5);
    RangeWindow win{0.0f, 15.0f, 0.15f, bins};
    std::vector<float> points;
    append_waveform_peaks(w.data(), bins, wl, win, {0, 0, 20}, {0, 0, -1}, 0, 1e-8f, 5, points);
    // Eight floats are one return, although both wavelengths of pulse 0 peak in bin 40. Its range
    // is 40.5 * 0.15 = 6.075.
    ASSERT_EQ(points.size(), 8u);
    EXPECT_FLOAT_EQ(points[6], bin_centre(40, 0.0f, 0.15f));
    EXPECT_FLOAT_EQ(points[2], 20.0f - points[6]);
    EXPECT_EQ(points[4], 1.0f);
    EXPECT_EQ(points[5], 1.0f);
    // A flat top is no peak; a threshold above the maximum gives none either.
    std::vector<float> flat(10, 0.0f);
    flat[4] = flat[5] = 1.0f;
    points.clear();
    append_waveform_peaks(flat.data(), 10, 1, win, {0, 0, 0}, {0, 0, 1}, 0, 0.0f, 5, points);
    EXPECT_TRUE(points.empty());
    // Bin 4 is now a strict peak of height 1, so the next two calls come back empty only because
    // of the threshold 2 and the limit of 0 returns.
    flat[5] = 0.5f;
    append_waveform_peaks(flat.data(), 10, 1, win, {0, 0, 0}, {0, 0, 1}, 3, 2.0f, 5, points);
    EXPECT_TRUE(points.empty());
    append_waveform_peaks(flat.data(), 10, 1, win, {0, 0, 0}, {0, 0, 1}, 3, 0.0f, 0, points);
    EXPECT_TRUE(points.empty());
}

TEST(LidarArguments, RefusedBeforeAllocation) {
    EXPECT_EQ(validation_error(1, 0.15f, 0.0f, 100.0f, 1, 4.0f), "");
    EXPECT_EQ(validation_error(0, 0.15f, 5.0f, 5.0f, 1, 4.0f), "");
    EXPECT_EQ(validation_error(-1, 0.15f, 0.0f, 100.0f, 1, 4.0f), "LiDAR num_pulses must not be negative");
    for (float r : {0.0f, -0.1f, NAN, INFINITY})
        EXPECT_EQ(validation_error(1, r, 0.0f, 100.0f, 1, 4.0f), "LiDAR range_resolution must be positive and finite");
    EXPECT_EQ(validation_error(1, 0.15f, 0.0f, NAN, 1, 4.0f), "LiDAR min_range and max_range must be finite");
    EXPECT_EQ(validation_error(1, 0.15f, 10.0f, 5.0f, 1, 4.0f), "LiDAR max_range must not be below min_range");
    EXPECT_EQ(validation_error(1, 0.15f, 0.0f, 100.0f, 0, 4.0f), "LiDAR num_wavelengths must be positive");
    for (float f : {0.0f, -1.0f, NAN})
        EXPECT_EQ(validation_error(1, 0.15f, 0.0f, 100.0f, 1, f), "LiDAR pulse_fwhm_ns must be positive and finite");
    EXPECT_EQ(validation_error(1, 1e-9f, 0.0f, 100.0f, 1, 4.0f),
              "LiDAR range bin count exceeds signed 32-bit indexing");
    // The zero span needs just one bin, so it is the kernel that overflows: the pulse is about
    // 0.25 wide in range, some 2.5e11 bins of 1e-12.
    EXPECT_EQ(validation_error(1, 1e-12f, 0.0f, 0.0f, 1, 4.0f), "LiDAR pulse kernel exceeds signed 32-bit indexing");
    // About 100000 bins fit an index on their own; times 40000 wavelengths they make some 4e9
    // values, beyond 2^31 - 1.
    EXPECT_EQ(validation_error(1, 0.001f, 0.0f, 100.0f, 40000, 4.0f),
              "LiDAR waveform per pulse exceeds native device indexing");
}

TEST(LidarRadiometry, SurfaceAndVolumeFactors) {
    EXPECT_NEAR(surface_return(1.0f, 0.1f, 10.0f, 1.0f), 0.1 / 100.0 / M_PI, 1e-9);
    EXPECT_FLOAT_EQ(backscatter_gamma(0, 0.2f), 1.0f / 3.0f);
    // The factor matches the mean squared cosine between leaf normal and beam: 1/3 for spherical
    // leaves at any angle, and for a vertical beam 1/4 with erectophile and 3/4 with planophile
    // leaves.
    EXPECT_FLOAT_EQ(backscatter_gamma(2, 1.0f), 0.25f);
    EXPECT_FLOAT_EQ(backscatter_gamma(1, 1.0f), 0.75f);
    EXPECT_FLOAT_EQ(backscatter_gamma(4, 0.0f), 0.25f);
}
