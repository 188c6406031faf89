// The f32 and 32-bit-integer placement rules of the Vulkan Turbid field kernels
// (core/shared/turbid_field_formulas.h, compiled here as C++) against the
// host's double-precision rules: the cell of every coordinate exactly, the
// orientation bin on the boundary cases and on random normals, and the Planck
// radiance of the thermal source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/sensor.hpp"
#include "core/shared/turbid_field_formulas.h"
#include "turbid/turbid_field_layout.hpp"

namespace {

using qaro::backend::turbid_field_axis_step;
using qaro::backend::turbid_field_orientation_bin_or_none;

float step_ulps(float v, int ulps) {
    for (; ulps > 0; --ulps) v = std::nextafter(v, std::numeric_limits<float>::infinity());
    for (; ulps < 0; ++ulps) v = std::nextafter(v, -std::numeric_limits<float>::infinity());
    return v;
}

TEST(VulkanTurbidFieldFormulas, AxisStepIsTheHostsCellOnEveryBoundary) {
    // Extents that are and are not powers of two, at several magnitudes and signs.
    const float bounds[][2] = {{0.0f, 1.0f},   {-0.3f, 0.7f},      {0.1f, 1.3f},       {-1234.5f, 987.25f},
                               {1e-3f, 3e-3f}, {5e5f, 5.00001e5f}, {-7.1f, -7.0999f}, {2.0f, 2.0f}};
    int checked = 0;
    for (const auto& b : bounds) {
        const float lo = b[0], hi = b[1], extent = hi - lo;
        for (int k = 0; k <= 1024; ++k) {
            const float boundary = lo + static_cast<float>(k) / 1024.0f * extent;
            for (int u = -3; u <= 3; ++u) {
                const float p = step_ulps(boundary, u);
                ASSERT_EQ(qaro::shared::turbid_axis_step(p, lo, hi), turbid_field_axis_step(p, lo, hi))
                    << "p " << p << " on [" << lo << ", " << hi << "]";
                ++checked;
            }
        }
        for (const float p : {lo, hi, step_ulps(lo, -1), step_ulps(hi, 1), lo - 5.0f, hi + 5.0f})
            EXPECT_EQ(qaro::shared::turbid_axis_step(p, lo, hi), turbid_field_axis_step(p, lo, hi));
    }
    EXPECT_EQ(checked, 8 * 1025 * 7);
    EXPECT_EQ(qaro::shared::turbid_axis_step(1.0f, 0.0f, 1.0f), 1023u);  // the maximum corner
    EXPECT_EQ(qaro::shared::turbid_axis_step(0.5f, 2.0f, 2.0f), 0u);     // a flat axis
}

TEST(VulkanTurbidFieldFormulas, AxisStepIsTheHostsCellForRandomCoordinates) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(-0.1f, 1.1f), scale(-30.0f, 30.0f);
    for (int i = 0; i < 200000; ++i) {
        const float magnitude = std::exp2(scale(rng));
        const float lo = (unit(rng) - 0.5f) * magnitude, hi = lo + std::fabs(unit(rng)) * magnitude;
        const float p = lo + unit(rng) * (hi - lo);
        ASSERT_EQ(qaro::shared::turbid_axis_step(p, lo, hi), turbid_field_axis_step(p, lo, hi))
            << "p " << p << " on [" << lo << ", " << hi << "]";
    }
}

TEST(VulkanTurbidFieldFormulas, PointCodeHoldsThePathOfEveryDepth) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> step(0, 1023);
    for (int i = 0; i < 1000; ++i) {
        const qaro::backend::TurbidFieldSteps q{step(rng), step(rng), step(rng)};
        const uint32_t code = qaro::shared::turbid_point_code(q.x, q.y, q.z);
        for (uint32_t d = 1; d <= 10; ++d) ASSERT_EQ(code >> (30 - 3 * d), qaro::backend::turbid_field_path(q, d));
    }
}

int device_bin(float x, float y, float z) { return qaro::shared::turbid_orientation_bin(x, y, z); }
int host_bin(float x, float y, float z) { return turbid_field_orientation_bin_or_none(x, y, z); }

TEST(VulkanTurbidFieldFormulas, OrientationBinOfTheBoundaryNormals) {
    // Bins the host rule gives: poles (signed zeros decide the azimuth), the
    // horizon, 45-degree diagonals and cones, folded normals.
    const struct {
        float x, y, z;
        int bin;
    } cases[] = {{0, 0, 1, 0},        {0, 0, -1, 4},       {1, 0, 0, 24},    {0, 1, 0, 26},   {-1, -0.0001f, 0, 28},
                 {0, -1, 0, 30},      {1, 1, 1, 17},       {0.5f, 0, -0.5f, 20}, {-1, 1, 0.3f, 27}, {-1, -1, 0.3f, 29},
                 {1, -1, 0.3f, 31},   {1, 0, 1, 16},       {0, 1, 1, 18},    {3, 4, 5, 17},   {0.6f, 0, 0.8f, 8},
                 {-0.0f, 0.0f, 1, 4}, {0.0f, -0.0f, 1, 0}, {1e-30f, 1e-30f, 1e-30f, 17}};
    for (const auto& c : cases) {
        EXPECT_EQ(host_bin(c.x, c.y, c.z), c.bin) << c.x << " " << c.y << " " << c.z;
        EXPECT_EQ(device_bin(c.x, c.y, c.z), c.bin) << c.x << " " << c.y << " " << c.z;
    }
    EXPECT_EQ(device_bin(0, 0, 0), -1);
    EXPECT_EQ(device_bin(std::nanf(""), 0, 1), -1);
    // 45-degree diagonals of every size go to the upper azimuth sector as on the host.
    for (float s : {1e-20f, 0.3f, 1.0f, 7.0f, 1e20f})
        for (float z : {0.05f * s, s, 5.0f * s})
            for (int q = 0; q < 4; ++q) {
                const float x = (q == 1 || q == 2) ? -s : s, y = q < 2 ? s : -s;
                EXPECT_EQ(device_bin(x, y, z), host_bin(x, y, z)) << x << " " << y << " " << z;
            }
}

TEST(VulkanTurbidFieldFormulas, OrientationBinOfRandomNormals) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    for (int i = 0; i < 200000; ++i) {
        const float x = g(rng), y = g(rng), z = g(rng);
        ASSERT_EQ(device_bin(x, y, z), host_bin(x, y, z)) << x << " " << y << " " << z;
    }
}

TEST(VulkanTurbidFieldFormulas, PlanckRadianceFollowsTheDoubleFormula) {
    for (float t : {250.0f, 300.0f, 330.0f})
        for (float nm = 3000.0f; nm <= 20000.0f; nm += 250.0f) {
            const double reference = qaro::planck_radiance_f64(nm * 1e-9, t);
            EXPECT_NEAR(qaro::shared::planck_radiance_f32(nm, t), reference, 5e-6 * reference) << nm << " " << t;
        }
    // The far Wien tail (x near 96) and long wavelengths (x below 0.5).
    const double tail = qaro::planck_radiance_f64(500e-9, 300.0), radio = qaro::planck_radiance_f64(1e8 * 1e-9, 300.0);
    EXPECT_NEAR(qaro::shared::planck_radiance_f32(500.0f, 300.0f), tail, 1e-4 * tail);
    EXPECT_NEAR(qaro::shared::planck_radiance_f32(1e8f, 300.0f), radio, 1e-6 * radio);
    EXPECT_EQ(qaro::shared::planck_radiance_f32(60.0f, 300.0f), 0.0f);  // x above 700
    EXPECT_EQ(qaro::shared::planck_radiance_f32(10000.0f, 0.0f), 0.0f);
}

}  // namespace
