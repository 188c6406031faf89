// Host-side arithmetic of the Vulkan optical runs that needs no device:
// program variants, row batches, standard errors, fixed-point accumulators,
// the energy closure and the forward accumulator layout.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/backward_params.hpp"
#include "vulkan/flux_params.hpp"

namespace qaro::vulkan {
namespace {

// The variant is an index into the compiled programs; x and y are the workgroup size expected for
// it.
struct VariantCase {
    int bands;
    uint64_t variant;
    uint32_t x, y;
};

class OpticalVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(OpticalVariant, BandCountSelectsProgramAndWorkgroup) {
    const VariantCase c = GetParam();
    EXPECT_EQ(optical_variant_for_bands(c.bands), c.variant);
    // Zeroed first, so a size that is not written cannot match an expected value by chance.
    uint32_t x = 0, y = 0;
    optical_variant_local_size(c.variant, x, y);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    // Capacity is asked for up to 128 bands. For 200 bands the largest program still has to hold
    // 128, not 200.
    EXPECT_GE(optical_variant_band_capacity(c.variant), std::min(c.bands, 128));
}

// The band counts sit on both sides of the limits: 4 and 5, 16 and 17, 64 and 65. The upper end of
// a range stays with the smaller program. Larger band counts also shrink the workgroup, from 8 x 8
// to 8 x 4 and then 4 x 4.
INSTANTIATE_TEST_SUITE_P(Bands, OpticalVariant,
                         ::testing::Values(VariantCase{1, 0, 8, 8}, VariantCase{4, 0, 8, 8}, VariantCase{5, 1, 8, 8},
                                           VariantCase{16, 2, 8, 8}, VariantCase{17, 3, 8, 8},
                                           VariantCase{64, 4, 8, 4}, VariantCase{65, 5, 4, 4},
                                           VariantCase{200, 5, 4, 4}),
                         [](const ::testing::TestParamInfo<VariantCase>& i) {
                             return "Bands" + std::to_string(i.param.bands);
                         });

TEST(OpticalVariant, IndexBeyondFiveIsRefused) {
    // Valid indices run from 0 to 5, so 6 is the first that must be refused.
    EXPECT_THROW(optical_variant_band_capacity(6), std::out_of_range);
}

TEST(BackwardRows, DispatchHoldsAtMostFourMebiUnits) {
    EXPECT_EQ(backward_rows_per_dispatch(1, 1, 1, 16), 1u);
    EXPECT_EQ(backward_rows_per_dispatch(4096, 4096, 128, 16), 2u);
    // The whole image fits the budget, and the answer stops at its 32 rows instead of using up the
    // rest.
    EXPECT_EQ(backward_rows_per_dispatch(32, 32, 3, 16), 32u);
    // A row beyond the budget on its own still runs, one row at a time.
    EXPECT_EQ(backward_rows_per_dispatch(1 << 20, 8, 128, 16), 1u);
}

TEST(BackwardStandardError, FromSquaredDeviations) {
    const std::vector<float> squares = {0.0f, 12.0f, -1.0f};
    const std::vector<float> se = standard_error_from_squares(squares, 4);
    EXPECT_FLOAT_EQ(se[0], 0.0f);
    EXPECT_FLOAT_EQ(se[1], 1.0f);  // sqrt(12 / (4 * 3))
    EXPECT_FLOAT_EQ(se[2], 0.0f);  // rounding below zero counts as zero
    // With one sample n * (n - 1) is zero, so the result is defined as zero instead of a division
    // by it.
    for (float v : standard_error_from_squares(squares, 1)) EXPECT_EQ(v, 0.0f);
}

TEST(FixedPoint, WordPairsAreFractionThenInteger) {
    // The fraction word counts in units of 2^-32: 0x80000000 is 0.5, giving 3.5 with the integer
    // 3, and 0x40000000 is 0.25. The count passed below is in pairs, so six words make three
    // values.
    const std::vector<uint32_t> words = {0x80000000u, 3u, 0u, 0u, 0x40000000u, 0u};
    const std::vector<float> v = fixed_point_to_float(words.data(), 3);
    EXPECT_FLOAT_EQ(v[0], 3.5f);
    EXPECT_FLOAT_EQ(v[1], 0.0f);
    EXPECT_FLOAT_EQ(v[2], 0.25f);
    EXPECT_TRUE(fixed_point_to_float(words.data(), 0).empty());
}

TEST(EnergyClosure, SunAndUniformSkyOverFootprint) {
    // Sun irradiance 2 at offset 0, uniform sky radiance 0.5 at offset 2, 2 bands.
    const std::vector<float> S = {2.0f, 4.0f, 0.5f, 0.0f};
    const std::vector<float> grid = {1.0f, 2.0f, 3.0f, 4.0f};  // two cells x two bands
    std::vector<float> incident, escaped;
    close_energy_balance(S, 0, -0.5f, 2, 10.0f, 2.0f, 2, grid, {1.0f, 1.0f}, incident, escaped);
    // The footprint is 10 * 2 = 20. Sun adds 2 * 0.5 for the slant of the direction, and a uniform
    // sky adds pi times its radiance, so the band receives 20 * (1 + 1.5708), about 51.4.
    EXPECT_FLOAT_EQ(incident[0], 20.0f * (0.5f * 2.0f + 3.1415927f * 0.5f));
    EXPECT_FLOAT_EQ(incident[1], 20.0f * (0.5f * 4.0f));
    // The bands vary fastest in the grid, so band 0 absorbs 1 + 3 in the cells plus 1 from the
    // extra list, 5 in all. Band 1 absorbs 2 + 4 + 1 = 7.
    EXPECT_FLOAT_EQ(escaped[0], incident[0] - 5.0f);
    EXPECT_FLOAT_EQ(escaped[1], incident[1] - 7.0f);
    // Absorbing more than arrives leaves nothing escaping (never negative).
    close_energy_balance(S, 0, 1.0f, -1, 1.0f, 1.0f, 2, {100.0f, 100.0f}, {}, incident, escaped);
    EXPECT_EQ(escaped[0], 0.0f);
}

TEST(ForwardLayout, RegionsAlignedToTheStorageOffsetAlignment) {
    const ForwardAccumulatorLayout l = forward_accumulator_layout(1, 3, 1, 256);
    // Starts are rounded up to a multiple of 256, but the total is not: the last region begins at
    // 1536 and takes 8 bytes, hence 1544.
    const uint64_t expected[7] = {0, 256, 512, 768, 1024, 1280, 1536};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(l.offsets[k], expected[k]);
    EXPECT_EQ(l.total, 1544u);
    const ForwardAccumulatorLayout tight = forward_accumulator_layout(2, 3, 1, 4);
    EXPECT_EQ(tight.offsets[1], 16u);
    // With an alignment of 4 no padding is needed, so the total is the plain sum of the seven
    // regions, 96 bytes.
    EXPECT_EQ(tight.total, 16u + 24u + 8u + 8u + 8u + 16u + 16u);
}

TEST(DeviceGrid, RefusesCountsBeyondSignedIndices) {
    // 46340 squared is 2147395600, just under the signed limit of 2147483647. 65536 * 32768 is
    // exactly 2^31, one too many, and 46341 squared is also over, so the product must be formed in
    // more than 32 bits.
    EXPECT_NO_THROW(check_device_grid({46340, 46340, 1}));
    EXPECT_THROW(check_device_grid({65536, 32768, 1}), std::overflow_error);
    EXPECT_THROW(check_device_grid({46341, 46341}), std::overflow_error);
    try {
        check_device_grid({2147483647, 2});
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "flux grid element count exceeds signed device index range");
    }
}

}  // namespace
}  // namespace qaro::vulkan
