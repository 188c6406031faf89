/*
 * Checks random numbers, direction sampling, ray offsets, tallies and unit vectors against exact
 * bits or closed-form values, because a small change in any of them alters rendered results. The
 * generator is passed by reference and advances with each draw, so a copy taken beforehand can
 * reveal how many draws a sampler used. Each test builds its own generator and buffers, so the
 * tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/sampling.hpp"
#include "core/unit_vectors.hpp"

using namespace qaro;

TEST(Pcg32, SeedingAndReferenceStream) {
    RNG zero(0, 0);
    EXPECT_EQ(zero.inc, 1u);
    // Seeding steps from state 0 to 1, adds the seed 0 and steps again, which leaves the
    // multiplier plus the increment of 1.
    EXPECT_EQ(zero.state, 6364136223846793005ULL + 1u);
    // Reference outputs of the published pcg32 demo (seed 42, sequence 54).
    RNG rng(42u, 54u);
    const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
    for (uint32_t e : expected) EXPECT_EQ(rng.next_u32(), e);
    RNG top;
    top.state = 0;
    EXPECT_LE(top.next_float(), 1.0f);
}

TEST(CosineSampling, LocalEdgesAndDistribution) {
    // The first number sets the height: 0 gives the pole, whatever the second number is, and 1
    // gives the horizon, where the second sets the azimuth.
    float3 a = sample_cosine_local(0.0f, 0.7f);
    EXPECT_EQ(a.x, 0.0f);
    EXPECT_EQ(a.z, 1.0f);
    float3 b = sample_cosine_local(1.0f, 0.0f);
    EXPECT_EQ(b.x, 1.0f);
    EXPECT_EQ(b.z, 0.0f);
    // Cosine-weighted about n: E[cos] = 2/3, and every sample lies in n's hemisphere.
    const float3 n = normalize(float3{0.3f, -0.4f, 0.6f});
    RNG rng(7, 3);
    double mean = 0.0;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        // Two raw draws on the copy must reach the same state. A sampler that used another number
        // of draws would shift all later random numbers.
        const RNG before = rng;
        const float3 d = sample_cosine_about_normal(n, rng);
        RNG two = before;
        two.next_u32();
        two.next_u32();
        ASSERT_EQ(two.state, rng.state);
        ASSERT_GE(dot(d, n), -1e-6f);
        mean += dot(d, n);
    }
    // The variance of the cosine is 1/2 - 4/9 = 1/18, so the mean of 200000 samples has a standard
    // error near 5.3e-4 and the bound is more than five times that. The fixed seed makes the
    // outcome repeatable.
    EXPECT_NEAR(mean / count, 2.0 / 3.0, 3e-3);
}

TEST(Frames, RoundTrip) {
    const Frame f = make_frame(normalize(float3{-0.2f, 0.9f, 0.1f}));
    const float3 local = world_to_frame(f, 0.3f, -0.5f, 0.8f);
    const float3 back = frame_to_world(f, local.x, local.y, local.z);
    EXPECT_NEAR(back.x, 0.3f, 1e-6);
    EXPECT_NEAR(back.y, -0.5f, 1e-6);
    EXPECT_NEAR(back.z, 0.8f, 1e-6);
    const float3 u = normalize_float3(3, 0, 4);
    EXPECT_FLOAT_EQ(u.x, 0.6f);
}

TEST(OffsetRayOrigin, TurnsNormalAndMovesBySide) {
    // The ray leaves below the surface, so the normal is turned first. At the origin the floats
    // lie too close together for a step in bits to help, so a fixed distance of 1/65536 applies.
    const float3 near = offset_ray_origin({0, 0, 0}, {0, 0, 1}, {0, 0, -1});
    EXPECT_EQ(near.z, -1.0f / 65536.0f);
    EXPECT_EQ(near.x, 0.0f);
    const float3 far = offset_ray_origin({5, -7, 1}, {0, 0, 1}, {0, 0.5f, 1});
    EXPECT_EQ(far.x, 5.0f);  // n_i = 0 keeps the component
    EXPECT_EQ(far.y, -7.0f);
    int32_t b0, b1;
    const float one = 1.0f;
    std::memcpy(&b0, &one, 4);
    std::memcpy(&b1, &far.z, 4);
    // Away from zero the offset counts in representable floats: 256 steps above 1.0 are 2^-15,
    // about 3.1e-5, so the shift grows with the coordinate.
    EXPECT_EQ(b1 - b0, 256);
    const float3 neg = offset_ray_origin({0, 0, -2}, {0, 0, 1}, {0, 0, -1});
    EXPECT_GT(std::fabs(neg.z), 2.0f);  // moved further below the surface
}

TEST(Tally, EventsAndOrderLayers) {
    backend::OpticalProductRequest request;
    request.event_aov = true;
    request.scattering_order = true;
    request.max_output_order = 2;
    double radiance[2] = {}, events[8] = {}, orders[8] = {};
    // Value i of layer k sits at k * 2 + i. With a maximum order of 2 there are four order layers,
    // and this 0.5 lands in the last one.
    accumulate_tally(radiance, request, events, 2, 7, orders, 1, 3, 0.5);
    accumulate_tally(radiance, request, events, 2, 0, orders, 1, 0, 0.25);
    EXPECT_EQ(radiance[1], 0.75);
    EXPECT_EQ(events[3 * 2 + 1], 0.5);
    EXPECT_EQ(events[1], 0.25);
    EXPECT_EQ(orders[3 * 2 + 1], 0.5);
    EXPECT_EQ(orders[1], 0.25);
    backend::OpticalProductRequest plain;
    // Null buffers are allowed here because the default request asks for neither events nor
    // orders.
    accumulate_tally(radiance, plain, nullptr, 2, 1, nullptr, 0, 0, 1.0);
    EXPECT_EQ(radiance[0], 1.0);
}

// Directions the scenes and runs bring to unit length: a unit vector, however
// it was rounded to f32, keeps its bits (scenes that pass unit vectors render
// as before); any other length gives its direction to f32 rounding; zero stays zero.
TEST(UnitVectors, UnitDirectionsKeepTheirBitsOthersBecomeUnit) {
    RNG rng(7, 3);
    for (int k = 0; k < 1000; ++k) {
        const float3 d{2 * rng.next_float() - 1, 2 * rng.next_float() - 1, 2 * rng.next_float() - 1};
        if (length(d) < 1e-3f) continue;
        const float3 unit = normalize(d);  // f32 rounding as callers compute it
        const float3 kept = unit_vector_of(unit);
        // Compares bytes because an ordinary float comparison would accept -0 for 0.
        EXPECT_EQ(std::memcmp(&kept, &unit, sizeof unit), 0) << k;
        // Squared lengths run from about 1e-30 to 1.5e18, all within the range of a float.
        for (const float scale : {1e-12f, 0.5f, 3.0f, 7e8f}) {
            const float3 u = unit_vector_of(scale * d);
            EXPECT_NEAR(length(u), 1.0f, 3e-7f) << k;
            EXPECT_NEAR(dot(u, unit), 1.0f, 3e-7f) << k;
        }
    }
    const float3 axis = unit_vector_of(float3{0.0f, 0.0f, -4.0f});
    EXPECT_EQ(axis.x, 0.0f);
    EXPECT_EQ(axis.z, -1.0f);
    const float3 zero = unit_vector_of(float3{0.0f, 0.0f, 0.0f});
    EXPECT_TRUE(zero.x == 0.0f && zero.y == 0.0f && zero.z == 0.0f);
    // The second argument counts vectors, not floats. The temporary lives until the end of the
    // full expression, so its pointer is valid during the call.
    const std::vector<float> flat = unit_vectors_of(std::vector<float>{2, 0, 2, 0, 0, 1}.data(), 2);
    EXPECT_EQ(flat, (std::vector<float>{0.70710677f, 0, 0.70710677f, 0, 0, 1}));
}
