// Host decisions of the OptiX runs: how work is split into passes, rows,
// photon batches and band chunks; size checks; buffer growth; seeds; the
// QARO_MAX_DEPTH reading shared with the other backends; the lidar beam grid,
// kernel, bin counts and return flattening.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/max_depth_override.hpp"
#include "optix/lidar_run_plan.hpp"
#include "optix/run_planning.hpp"

using namespace qaro;
using namespace qaro::optix;

// ---- passes and rows ----

struct PassRow {
    int spp;
    // Parallel lists with one entry per expected pass; both stay empty when spp asks for no
    // samples.
    std::vector<uint32_t> offsets, sizes;
};

class SamplePasses : public ::testing::TestWithParam<PassRow> {};

// A pass takes 16 samples until fewer remain, so 40 splits into 16 + 16 + 8 at offsets 0, 16 and
// 32. The offsets must join without gaps, or samples would be repeated or skipped.
TEST_P(SamplePasses, CoverEverySampleInPassesOfAtMostSixteen) {
    const PassRow row = GetParam();
    const std::vector<SamplePass> passes = sample_passes(row.spp);
    // Must be an ASSERT: the loop indexes the row's lists by the number of returned passes, so a
    // longer result would read past their end.
    ASSERT_EQ(passes.size(), row.offsets.size());
    for (size_t k = 0; k < passes.size(); ++k) {
        EXPECT_EQ(passes[k].sample_offset, row.offsets[k]);
        EXPECT_EQ(passes[k].pass_spp, row.sizes[k]);
    }
}

// The edges are 16, which must not leave an empty second pass, 17, which leaves a pass of one
// sample, and zero or negative counts, which give no pass.
INSTANTIATE_TEST_SUITE_P(Table, SamplePasses,
                         ::testing::Values(PassRow{40, {0, 16, 32}, {16, 16, 8}}, PassRow{16, {0}, {16}},
                                           PassRow{1, {0}, {1}}, PassRow{0, {}, {}}, PassRow{-3, {}, {}},
                                           PassRow{17, {0, 16}, {16, 1}}));

struct RowCase {
    int width, height, rows;
    std::vector<uint32_t> counts;
};

class RowBatches : public ::testing::TestWithParam<RowCase> {};

// The result of rows_per_launch feeds row_batches, so the test covers the two together. For 3000 x
// 3000, 1398 rows make 4,194,000 pixels; one more row would pass the 4096 x 1024 = 4,194,304 of
// the first table entry. Two such batches leave 3000 - 2796 = 204 rows.
TEST_P(RowBatches, LaunchWholeRowsOfAtMostFourMegapixels) {
    const RowCase c = GetParam();
    const int rows = rows_per_launch(c.width, c.height);
    EXPECT_EQ(rows, c.rows);
    const std::vector<RowBatch> batches = row_batches(c.height, rows);
    ASSERT_EQ(batches.size(), c.counts.size());
    // Running sum of the rows seen so far, which is also the offset the next batch must start at.
    uint32_t next = 0;
    for (size_t k = 0; k < batches.size(); ++k) {
        EXPECT_EQ(batches[k].row_offset, next);
        EXPECT_EQ(batches[k].row_count, c.counts[k]);
        // A row is not split, so an image wider than the pixel limit still launches one row at a
        // time and the bound becomes its width. The product is taken in 64 bits because rows times
        // width can exceed an int.
        EXPECT_LE(int64_t(batches[k].row_count) * std::max(c.width, 1), std::max<int64_t>(kMaxLaunchPixels, c.width));
        next += batches[k].row_count;
    }
    // Contiguous offsets alone would not notice missing rows at the bottom of the image; the total
    // does.
    EXPECT_EQ(next, static_cast<uint32_t>(c.height));
}

// The 5,000,000 pixel wide image exceeds the limit with a single row and still gets one row per
// launch. Width 0 must not divide by zero: its 5 rows go out in one batch.
INSTANTIATE_TEST_SUITE_P(Table, RowBatches,
                         ::testing::Values(RowCase{4096, 2048, 1024, {1024, 1024}},
                                           RowCase{3000, 3000, 1398, {1398, 1398, 204}},
                                           RowCase{5000000, 3, 1, {1, 1, 1}}, RowCase{64, 64, 64, {64}},
                                           RowCase{0, 5, 5, {5}}));

// ---- photon batches ----

TEST(PhotonBatches, TenMillionPhotonsRunInFiveBatches) {
    // The capacity is that of the largest batch, not of the whole request: 2048 rows of 1024
    // photons.
    EXPECT_EQ(photon_batch_capacity(10000000), 2097152);
    const std::vector<PhotonBatch> b = photon_batches(10000000);
    ASSERT_EQ(b.size(), 5u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(b[k].photons, 2097152);
    // 10,000,000 - 4 x 2,097,152 = 1,611,392 photons remain, which fill 1573.6 rows of 1024 and so
    // round up to 1574.
    EXPECT_EQ(b[4].photons, 1611392);
    EXPECT_EQ(b[4].rows, 1574u);
}

struct PhotonRow {
    // The capacity counts photon slots in whole launch rows, so it can exceed the photons
    // requested.
    int64_t photons, capacity;
    size_t batches;
    uint32_t last_rows;
};

class PhotonPlan : public ::testing::TestWithParam<PhotonRow> {};

// Launches are whole rows, so the slots of a batch may exceed its photons but must stay within the
// buffer capacity. For 1000 photons, one row gives 1024 slots.
TEST_P(PhotonPlan, BatchesSumToTheRequestAndFitTheBuffers) {
    const PhotonRow r = GetParam();
    EXPECT_EQ(photon_batch_capacity(r.photons), r.capacity);
    const std::vector<PhotonBatch> b = photon_batches(r.photons);
    ASSERT_EQ(b.size(), r.batches);
    int64_t total = 0;
    for (const PhotonBatch& x : b) {
        total += x.photons;
        EXPECT_LE(int64_t(x.rows) * kPhotonLaunchWidth, r.capacity);
        EXPECT_GE(int64_t(x.rows) * kPhotonLaunchWidth, x.photons);
    }
    // A negative request counts as zero photons.
    EXPECT_EQ(total, std::max<int64_t>(r.photons, 0));
    // back() on an empty vector is undefined, hence the guard for the rows without batches.
    if (!b.empty()) EXPECT_EQ(b.back().rows, r.last_rows);
}

// One photon above a full batch, 2,097,153, adds a second batch of a single row while the capacity
// stays at 2,097,152.
INSTANTIATE_TEST_SUITE_P(Table, PhotonPlan,
                         ::testing::Values(PhotonRow{1000, 1024, 1, 1}, PhotonRow{1, 1024, 1, 1},
                                           PhotonRow{2097152, 2097152, 1, 2048}, PhotonRow{2097153, 2097152, 2, 1},
                                           PhotonRow{0, 0, 0, 0}, PhotonRow{-5, 0, 0, 0}));

// ---- size checks ----

TEST(DeviceElements, ProductsOverflowOrBeyondDeviceIndexingAreRefused) {
    EXPECT_EQ(checked_device_elements({1000, 1000, 3}, "film"), 3000000u);
    // A zero factor makes the product 0, which is accepted although the other factor is 2^31.
    EXPECT_EQ(checked_device_elements({0, 1u << 31}, "film"), 0u);
    try {
        // 65536 x 32768 is exactly 2^31, one more than a signed 32-bit index can hold.
        checked_device_elements({65536, 32768}, "film");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "film exceeds native device indexing");
    }
    try {
        // 2^80 does not fit size_t either. The overflow has to be detected during the
        // multiplication, since a wrapped product would be 0 and look acceptable.
        checked_device_elements({1ull << 40, 1ull << 40}, "paths x bands");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "paths x bands size overflows size_t");
    }
}

// ---- buffer growth ----

struct GrowthRow {
    size_t capacity, request, expected;
};

class BufferGrowth : public ::testing::TestWithParam<GrowthRow> {};

// The new capacity is the larger of the request and one and a half times the old one, but only if
// the request does not fit already. From 100, a request of 120 gives 150 and one of 400 gives 400,
// while 80 keeps 100.
TEST_P(BufferGrowth, GrowsByAtLeastHalfAndNeverShrinks) {
    const GrowthRow r = GetParam();
    EXPECT_EQ(grown_capacity(r.capacity, r.request), r.expected);
}

// Growth from 0 takes the request as it is, because half of nothing adds nothing. From 1 to 2 the
// request also wins over the 1.5 times rule.
INSTANTIATE_TEST_SUITE_P(Table, BufferGrowth,
                         ::testing::Values(GrowthRow{100, 120, 150}, GrowthRow{100, 400, 400}, GrowthRow{100, 80, 100},
                                           GrowthRow{100, 0, 100}, GrowthRow{0, 0, 0}, GrowthRow{0, 48, 48},
                                           GrowthRow{100, 100, 100}, GrowthRow{1, 2, 2}));

// ---- band chunks and seeds ----

TEST(BandChunks, SplitIntoLaunchesOfAtMostSixtyFourBands) {
    // 150 = 64 + 64 + 22, so the last chunk carries the remainder.
    const std::vector<BandChunk> c = band_chunks(150);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].first_band, 0);
    EXPECT_EQ(c[1].first_band, 64);
    EXPECT_EQ(c[2].first_band, 128);
    EXPECT_EQ(c[2].band_count, 22);
    // An exact multiple must not produce a trailing empty chunk.
    EXPECT_EQ(band_chunks(64).size(), 1u);
    EXPECT_EQ(band_chunks(1)[0].band_count, 1);
    EXPECT_TRUE(band_chunks(0).empty());
}

// The upper and lower 32 bits are combined with XOR and the top bit is then cleared, so the result
// also fits a signed int.
TEST(Seeds, LaunchSeedFoldsBothHalvesIntoThirtyOneBits) {
    EXPECT_EQ(launch_seed(0), 0u);
    // Both halves are 1 and cancel, so this seed gives the same launch seed as 0: different 64-bit
    // seeds can collide.
    EXPECT_EQ(launch_seed((1ull << 32) + 1), 0u);
    EXPECT_EQ(launch_seed(0xFFFFFFFFull), 0x7FFFFFFFu);
    EXPECT_EQ(launch_seed(0x123456789ull), (0x1u ^ 0x23456789u) & 0x7FFFFFFFu);
    for (uint64_t s : {1ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) EXPECT_LE(launch_seed(s), 0x7FFFFFFFu);
}

// The expected states repeat one generator step by hand: add the start value to the increment,
// multiply, add the increment. The unsigned 64-bit products wrap, and the result depends on that
// wrap.
TEST(Seeds, PixelGeneratorsFollowTheReferenceSeeding) {
    const PixelRng r0 = pixel_rng(0);
    EXPECT_EQ(r0.increment, 15u);  // (7 << 1) | 1
    EXPECT_EQ(r0.state, (15ull + 31ull) * 6364136223846793005ull + 15ull);
    const PixelRng r3 = pixel_rng(3);
    // For pixel 3 the start terms grow by 3 x 26 = 78 and 3 x 17 = 51; setting the low bit turns
    // 92 into 93.
    EXPECT_EQ(r3.increment, (14ull + 78ull) | 1ull);
    EXPECT_EQ(r3.state, (r3.increment + 31ull + 51ull) * 6364136223846793005ull + r3.increment);
    EXPECT_EQ(pixel_rng(5).increment % 2,
              1u);  // an odd increment gives the full period
}

// ---- QARO_MAX_DEPTH: the one parser of every backend ----

struct DepthRow {
    const char* text;
    int expected;  // 0: refused
};

class MaxDepthText : public ::testing::TestWithParam<DepthRow> {};

// Blanks around the number and a plus sign are accepted, trailing letters are not. Zero can mark a
// refusal in the table because a depth of 0 is itself refused.
TEST_P(MaxDepthText, OnlyWholeDecimalsReplaceTheDepth) {
    const DepthRow r = GetParam();
    const std::optional<int> v = parse_max_depth(r.text);
    if (r.expected == 0) {
        EXPECT_FALSE(v.has_value()) << r.text;
    } else {
        ASSERT_TRUE(v.has_value()) << r.text;
        EXPECT_EQ(*v, r.expected);
    }
}

// The last two entries straddle the largest int: 2147483647 is taken, and one more is refused
// instead of being wrapped or clamped.
INSTANTIATE_TEST_SUITE_P(Table, MaxDepthText,
                         ::testing::Values(DepthRow{"5", 5}, DepthRow{" 12 ", 12}, DepthRow{"+3", 3}, DepthRow{"7x", 0},
                                           DepthRow{"0", 0}, DepthRow{"-3", 0}, DepthRow{"abc", 0}, DepthRow{"", 0},
                                           DepthRow{"2147483648", 0}, DepthRow{"2147483647", 2147483647}));

TEST(MaxDepthEnvironment, FluxDepthComesFromTheEnvironmentOnlyWhenValid) {
    ::setenv("QARO_MAX_DEPTH", "7x", 1);
    // Invalid text leaves the caller's depth of 12 in force.
    EXPECT_EQ(max_depth_from_environment(12, "[GPU flux]"), 12);
    ::setenv("QARO_MAX_DEPTH", "5", 1);
    // The capture starts here so that it holds just the line printed for the accepted value, with
    // the caller's tag in front.
    testing::internal::CaptureStdout();
    EXPECT_EQ(max_depth_from_environment(12, "[GPU flux]"), 5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[GPU flux] QARO_MAX_DEPTH=5\n");
    ::unsetenv("QARO_MAX_DEPTH");
    // With the variable removed the argument applies again, so the value is read afresh on each of
    // these calls.
    EXPECT_EQ(max_depth_from_environment(12, "[GPU flux]"), 12);
}

// ---- lidar ----

struct BeamRow {
    int per_dim;
    int samples;
};

class LidarBeam : public ::testing::TestWithParam<BeamRow> {};

// The counts match the integer points in a disk of radius per_dim / 2: 81 for radius 5 and 5 for
// radius 1. Two per dimension thus gives more than 2 x 2 samples.
TEST_P(LidarBeam, GridKeepsTheDiskSamplesWithWeightsSummingToOne) {
    const BeamRow r = GetParam();
    LidarRunArguments a;
    a.num_pulses = 2;
    a.beam_samples_per_dim = r.per_dim;
    const LidarRunPlan p = plan_lidar_run(a);
    EXPECT_EQ(p.beam_samples, r.samples);
    // One path per pulse and beam sample, so 2 x 81 = 162 for the first row.
    EXPECT_EQ(p.paths, size_t(2) * r.samples);
    double sum = 0.0;
    for (float w : p.beam.weights) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // A single sample has to sit at the beam centre, otherwise the whole pulse would be shifted.
    if (r.samples == 1) {
        EXPECT_EQ(p.beam.offset_a[0], 0.0f);
        EXPECT_EQ(p.beam.offset_b[0], 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LidarBeam,
                         ::testing::Values(BeamRow{10, 81}, BeamRow{2, 5}, BeamRow{1, 1}, BeamRow{0, 1},
                                           BeamRow{-4, 1}));

// Without beam sampling there is one path per pulse. The bin count is still worked out, but no
// waveform storage is planned.
TEST(LidarPlan, DirectModeUsesOneCentralSampleAndNoWaveform) {
    LidarRunArguments a;
    a.num_pulses = 7;
    a.direct_mode = true;
    const LidarRunPlan p = plan_lidar_run(a);
    EXPECT_EQ(p.beam_samples, 1);
    EXPECT_EQ(p.paths, 7u);
    EXPECT_EQ(p.waveform_values, 0u);
    EXPECT_EQ(p.num_bins, 667);
}

TEST(LidarPlan, KernelHasTwoHPlusOneNormalisedTaps) {
    LidarRunArguments a;
    a.num_pulses = 1;
    const LidarRunPlan p = plan_lidar_run(a);
    // The symmetry loop below reads up to index 2H, so a wrong size has to stop the test here.
    ASSERT_EQ(p.kernel.taps.size(), size_t(2 * p.kernel_half_width + 1));
    const double sum = std::accumulate(p.kernel.taps.begin(), p.kernel.taps.end(), 0.0);
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (int k = 0; k < p.kernel_half_width; ++k)  // symmetric about the centre tap
        EXPECT_FLOAT_EQ(p.kernel.taps[k], p.kernel.taps[2 * p.kernel_half_width - k]);
}

struct BinRow {
    float min_range, max_range, resolution, fwhm;
    int pulses, wavelengths;
    int bins;  // -1: refused
    // Compared only when bins is negative.
    const char* message;
};

class LidarBins : public ::testing::TestWithParam<BinRow> {};

// A refusal must come from the planning itself, before any buffer could be sized from bad values;
// the text is compared in full.
TEST_P(LidarBins, BinCountsAreRefusedWithTheCpuMessagesOrSized) {
    const BinRow r = GetParam();
    LidarRunArguments a;
    a.num_pulses = r.pulses;
    a.min_range = r.min_range;
    a.max_range = r.max_range;
    a.range_resolution = r.resolution;
    a.pulse_fwhm_ns = r.fwhm;
    a.num_wavelengths = r.wavelengths;
    if (r.bins < 0) {
        try {
            plan_lidar_run(a);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    } else {
        const LidarRunPlan p = plan_lidar_run(a);
        EXPECT_EQ(p.num_bins, r.bins);
        // Three pulses of 667 bins and one wavelength need 2001 values. The leading size_t keeps
        // the product from being computed in int.
        EXPECT_EQ(p.waveform_values, size_t(r.pulses) * r.bins * r.wavelengths);
    }
}

const float kInf = std::numeric_limits<float>::infinity();

// The range is divided by the resolution and rounded up: 100 / 0.15 = 666.7 gives 667. The last
// entry has 10^9 bins, which passes the bin check, but 3000 pulses raise the waveform to 3 x 10^12
// values.
INSTANTIATE_TEST_SUITE_P(
    Table, LidarBins,
    ::testing::Values(
        BinRow{0.0f, 100.0f, 0.15f, 4.0f, 3, 1, 667, ""},
        BinRow{5.0f, 5.1f, 0.15f, 4.0f, 1, 2, 1, ""},  // one bin stays valid
        BinRow{10.0f, 5.0f, 0.15f, 4.0f, 1, 1, -1, "LiDAR max_range must not be below min_range"},
        BinRow{0.0f, 1e30f, 1e-10f, 4.0f, 1, 1, -1, "LiDAR range bin count exceeds signed 32-bit indexing"},
        BinRow{0.0f, 100.0f, 0.0f, 4.0f, 1, 1, -1, "LiDAR range_resolution must be positive and finite"},
        BinRow{0.0f, 100.0f, 0.15f, 0.0f, 1, 1, -1, "LiDAR pulse_fwhm_ns must be positive and finite"},
        BinRow{0.0f, kInf, 0.15f, 4.0f, 1, 1, -1, "LiDAR min_range and max_range must be finite"},
        BinRow{0.0f, 100.0f, 0.15f, 4.0f, -1, 1, -1, "LiDAR num_pulses must not be negative"},
        BinRow{0.0f, 100.0f, 0.15f, 4.0f, 1, 0, -1, "LiDAR num_wavelengths must be positive"},
        BinRow{0.0f, 1000000.0f, 0.001f, 4.0f, 3000, 1, -1, "LiDAR waveform exceeds native device indexing"}));

// Slots are laid out by pulse, then return, with 8 floats each. Hit counts {2, 0, 5} are capped at
// 2, so 2 + 0 + 2 = 4 records remain and pulse 1 leaves no gap.
TEST(LidarReturns, FlatteningKeepsAtMostMaxReturnsPerPulseInPulseOrder) {
    const int32_t max_returns = 2;
    std::vector<float> slots(3 * max_returns * 8, -1.0f);
    // The first float of a slot encodes its origin as 10 x pulse + return, so 21 means pulse 2,
    // return 1.
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < max_returns; ++k) slots[(p * max_returns + k) * 8] = 10.0f * p + k;
    const std::vector<float> points = flatten_waveform_returns({2, 0, 5}, slots, max_returns);
    ASSERT_EQ(points.size(), 4u * 8);
    EXPECT_EQ(points[0], 0.0f);
    EXPECT_EQ(points[8], 1.0f);
    EXPECT_EQ(points[16], 20.0f);
    EXPECT_EQ(points[24], 21.0f);
    // A limit of zero returns yields no points even though both pulses report a hit.
    EXPECT_TRUE(flatten_waveform_returns({1, 1}, std::vector<float>(16), 0).empty());
}

// Six device floats become eight: the first four are copied, two ones are inserted, and the last
// two swap places, so 7, 12.5 ends as 12.5, 7.
TEST(LidarReturns, DirectPointsBecomeSingleReturnRecords) {
    const std::vector<float> device = {1, 2, 3, 0.5f, 7, 12.5f, 4, 5, 6, 0.25f, 2, 3.0f};
    const std::vector<float> points = flatten_direct_points(device, 2);
    const std::vector<float> expected = {1, 2, 3, 0.5f, 1, 1, 12.5f, 7, 4, 5, 6, 0.25f, 1, 1, 3.0f, 2};
    EXPECT_EQ(points, expected);
}
