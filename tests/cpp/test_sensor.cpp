/*
 * Checks primary camera rays for each sensor type, then the tangent frame, Planck radiance and
 * grid cell lookup, against values worked out by hand. The ray tests start from an identity pose
 * looking along -z and set the fields their projection needs, so camera space and world space
 * agree up to a shift. A pixel without a ray returns false and leaves origin and direction at
 * zero, which callers can tell from a real ray by the return value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/sensor.hpp"

using qaro::SensorData;
using qaro::sensor::generate_primary_ray;

namespace {

// The field of view and the orthographic extents are left for each test to set. Entries 3, 7 and
// 11 of the transform hold the camera position.
SensorData identity_sensor(int type, int w, int h) {
    SensorData s;
    s.type = type;
    s.width = w;
    s.height = h;
    const float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (int i = 0; i < 12; ++i) s.cam_xform[i] = m[i];
    return s;
}

constexpr float kPi = 3.14159265358979f;

}  // namespace

TEST(PrimaryRay, PerspectiveFollowsAspectAndFov) {
    SensorData s = identity_sensor(1, 4, 2);
    s.fov = kPi / 2;
    s.cam_xform[3] = 1.0f;
    s.cam_xform[7] = 2.0f;
    s.cam_xform[11] = 3.0f;
    float3 o, d;
    ASSERT_TRUE(generate_primary_ray(s, 0, 0, 0.5f, 0.5f, o, d));
    // The field of view is vertical, and tan(45 degrees) = 1. The pixel centre gives x = (0.5 / 4
    // - 0.5) * 2 * aspect 2 = -1.5 and y = (0.5 / 2 - 0.5) * 2 = -0.5.
    const float len = std::sqrt(1.5f * 1.5f + 0.5f * 0.5f + 1.0f);
    EXPECT_NEAR(d.x, -1.5f / len, 1e-5);
    EXPECT_NEAR(d.y, -0.5f / len, 1e-5);
    EXPECT_NEAR(d.z, -1.0f / len, 1e-5);
    EXPECT_EQ(o.x, 1.0f);
    EXPECT_EQ(o.y, 2.0f);
    EXPECT_EQ(o.z, 3.0f);
}

TEST(PrimaryRay, OrthographicSpansExtentAlongMinusZ) {
    SensorData s = identity_sensor(0, 10, 10);
    s.ortho_w = 20.0f;
    s.ortho_h = 10.0f;
    float3 o, d;
    // Jitter 0 in column 0 is the left edge, -0.5 * 20 = -10; jitter 1 in row 9 is the far edge,
    // 0.5 * 10 = 5.
    ASSERT_TRUE(generate_primary_ray(s, 0, 9, 0.0f, 1.0f, o, d));
    EXPECT_FLOAT_EQ(o.x, -10.0f);
    EXPECT_FLOAT_EQ(o.y, 5.0f);
    EXPECT_EQ(d.z, -1.0f);
    // An all-zero transform leaves no direction to normalize, so it must be refused.
    SensorData zero = s;
    for (float& v : zero.cam_xform) v = 0.0f;
    EXPECT_FALSE(generate_primary_ray(zero, 0, 0, 0.5f, 0.5f, o, d));
    EXPECT_EQ(o.x, 0.0f);
    EXPECT_EQ(d.z, 0.0f);
}

TEST(PrimaryRay, PushbroomAcrossTrackAngleAndAlongTrackOrigin) {
    SensorData s = identity_sensor(3, 3, 4);
    s.fov = 0.6f;
    s.ortho_h = 8.0f;
    float3 o, d;
    ASSERT_TRUE(generate_primary_ray(s, 2, 0, 1.0f, 0.0f, o, d));  // px = 0.5, py = -0.5
    // The angle itself is linear across the track, 0.5 * 0.6 = 0.3, while the row moves the origin
    // along it by -0.5 * 8 = -4.
    EXPECT_NEAR(std::atan2(d.x, -d.z), 0.3f, 1e-6);
    EXPECT_EQ(d.y, 0.0f);
    EXPECT_FLOAT_EQ(o.y, -4.0f);
    EXPECT_EQ(o.x, 0.0f);
}

TEST(PrimaryRay, FisheyeMappingsReachHalfFovAtEdgeAndSkipCorners) {
    // Mapping 7 is not one of the numbered projections, yet it must still give a ray that reaches
    // half the field of view.
    for (int mapping : {0, 1, 2, 7}) {
        SensorData s = identity_sensor(4, 2, 2);
        s.fov = mapping == 2 ? kPi : 2.0f;
        s.projection_type = mapping;
        float3 o, d;
        // Pixel (1, 0) with u = (1, 0.5): px = 0.5, py = 0: the middle of the right edge.
        // The orthographic mapping reaches exactly pi/2 at r = 0.5; the others are probed just inside.
        const float u1 = mapping == 2 ? 1.0f : 0.999f;
        ASSERT_TRUE(generate_primary_ray(s, 1, 0, u1, 1.0f, o, d)) << mapping;
        // Probing at u = 0.999 gives r = 0.4995 instead of 0.5, an angle short by up to about
        // 1e-3, which the tolerance covers.
        EXPECT_NEAR(std::acos(-d.z), 0.5f * s.fov, 2e-3) << mapping;
        EXPECT_FALSE(generate_primary_ray(s, 1, 1, 1.0f, 1.0f, o, d)) << mapping;  // corner, r ~ 0.71
    }
}

TEST(PrimaryRay, UnknownTypesGiveNoRay) {
    for (int type : {2, -1, 5}) {
        SensorData s = identity_sensor(type, 2, 2);
        s.fov = 1.0f;
        // Starts from ones so that the zeros checked below must have been written by the call.
        float3 o{1, 1, 1}, d{1, 1, 1};
        EXPECT_FALSE(generate_primary_ray(s, 0, 0, 0.5f, 0.5f, o, d));
        EXPECT_EQ(o.x, 0.0f);
        EXPECT_EQ(d.x, 0.0f);
    }
}

TEST(CoordinateSystem, IsRightHandedOrthonormal) {
    float3 t, b;
    qaro::coordinate_system({0, 0, 1}, t, b);
    EXPECT_EQ(b.y, 1.0f);
    EXPECT_EQ(t.x, 1.0f);
    const float3 n = qaro::normalize(float3{0.8f, 0.3f, -0.5f});
    qaro::coordinate_system(n, t, b);
    EXPECT_NEAR(qaro::dot(t, b), 0.0f, 1e-6);
    EXPECT_NEAR(qaro::dot(t, n), 0.0f, 1e-6);
    // Orthogonality alone would also accept a left-handed frame; t x b = n settles the handedness.
    const float3 c = qaro::cross(t, b);
    EXPECT_NEAR(c.x, n.x, 1e-6);
    EXPECT_NEAR(c.z, n.z, 1e-6);
}

TEST(Planck, KnownValues) {
    EXPECT_EQ(qaro::planck_radiance(500.0f, 0.0f), 0.0f);
    // At 1 nm and 300 K the exponent is near 48000, far beyond what exp can hold, and the result
    // must be zero, not NaN.
    EXPECT_EQ(qaro::planck_radiance(1.0f, 300.0f), 0.0f);
    EXPECT_NEAR(qaro::planck_radiance(10000.0f, 300.0f), 0.00992f, 2e-5);
    // Stefan-Boltzmann: pi * integral of B over wavelength equals sigma T^4.
    double sum = 0.0;
    // Midpoint sum over 10 nm steps, compared with about 459.3. The tail beyond 200 micrometres
    // holds roughly 0.3 of that, so most of the 0.5 margin is already spoken for.
    for (int nm = 100; nm < 200000; nm += 10) sum += qaro::planck_radiance(nm + 5.0f, 300.0f) * 10.0;
    EXPECT_NEAR(3.14159265 * sum, 5.670374e-8 * std::pow(300.0, 4), 0.5);
}

TEST(WorldToCell, EdgesAndTolerance) {
    struct Case {
        float c;
        int expected;
    } cases[] = {{0.0f, 0}, {0.999999f, 0}, {1.0f, 1}, {10.0f, 9}, {-1e-6f, 0},
                 {-1e-4f, -1}, {10.000005f, 9}, {10.001f, -1}, {5.5f, 5}};
    // Cells are one unit wide here. The upper edge 10 belongs to cell 9, and rounding errors such
    // as -1e-6 or 10.000005 snap inward, while -1e-4 and 10.001 count as outside.
    for (const Case& k : cases) EXPECT_EQ(qaro::grid::world_to_cell(k.c, 10.0f, 10), k.expected) << k.c;
    // Zero cells, a zero extent and NaN in either argument must all give -1, before any value is
    // converted to an index.
    EXPECT_EQ(qaro::grid::world_to_cell(1.0f, 10.0f, 0), -1);
    EXPECT_EQ(qaro::grid::world_to_cell(1.0f, 0.0f, 4), -1);
    EXPECT_EQ(qaro::grid::world_to_cell(std::nanf(""), 10.0f, 4), -1);
    EXPECT_EQ(qaro::grid::world_to_cell(1.0f, std::nanf(""), 4), -1);
    EXPECT_EQ(qaro::grid::world_to_cell(10.0f, 10.0f, 1), 0);
}
