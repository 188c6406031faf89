// The formula headers under core/shared compile as C++ and as GLSL; the C++
// renderers call them, so pinning them to known values pins both languages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/bsdf.hpp"
#include "core/lidar.hpp"
#include "core/optical_turbid.hpp"
#include "core/shared/lidar_formulas.h"
#include "core/shared/optical_formulas.h"

namespace qaro {
namespace {

TEST(SharedFormulas, RpvIsLambertianForUnitShapeParameters) {
    // k = 1, Theta = 0, rho_c = 1: rho0 * 1 * 1 * (1 + 0) = rho0 everywhere.
    const float3 v = normalize(float3{0.3f, -0.2f, 0.9f});
    const float3 l = normalize(float3{-0.5f, 0.1f, 0.7f});
    EXPECT_NEAR(shared::rpv_reflectance_factor(v, l, 0.25f, 1.0f, 0.0f, 1.0f), 0.25f, 1e-6f);
    // Hotspot: rho_c < 1 raises the backscatter direction (G = 0) over the forward one.
    const float3 mirror{-v.x, -v.y, v.z};
    EXPECT_GT(shared::rpv_reflectance_factor(v, v, 0.2f, 0.8f, -0.1f, 0.5f),
              shared::rpv_reflectance_factor(v, mirror, 0.2f, 0.8f, -0.1f, 0.5f));
}

TEST(SharedFormulas, CosineDirectionsAreUnitAndUpward) {
    for (float u1 : {0.0f, 0.3f, 0.99f})
        for (float u2 : {0.0f, 0.5f, 0.75f}) {
            const float3 w = shared::cosine_direction_local(u1, u2);
            EXPECT_NEAR(dot(w, w), 1.0f, 1e-5f);
            EXPECT_GE(w.z, 0.0f);
            EXPECT_NEAR(w.z, std::sqrt(1.0f - u1), 1e-5f);
        }
}

TEST(SharedFormulas, FrameIsRightHandedAndOrthonormal) {
    for (const float3 n : {float3{0, 0, 1}, normalize(float3{1, 2, -0.5f}), float3{1, 0, 0}}) {
        const float3 b = shared::frame_bitangent(n);
        const float3 t = shared::frame_tangent(b, n);
        EXPECT_NEAR(dot(t, b), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(t, n), 0.0f, 1e-6f);
        EXPECT_NEAR(dot(b, n), 0.0f, 1e-6f);
        const float3 c = cross(t, b);
        EXPECT_NEAR(dot(c, n), 1.0f, 1e-5f);
    }
}

TEST(SharedFormulas, SphericalLeavesProjectHalfTheirArea) {
    // G = 0.5 for spherical leaves at every zenith angle.
    const ProjectionTables& g = optical_lad_projection_tables();
    OpticalTurbidMediumData m;
    m.leaf_area_density = 2.0f;
    for (int k = 0; k < kProjectionAngles; ++k) m.projection_g[k] = g[0][k];
    for (float mu : {1.0f, 0.766f, 0.342f, 0.01f}) EXPECT_NEAR(optical_turbid_sigma(m, mu), 1.0f, 2e-3f);
    const shared::ProjectionLookup p = shared::projection_lookup(std::cos(40.5f * 3.14159265f / 180.0f));
    EXPECT_EQ(p.k0, 40);
    EXPECT_EQ(p.k1, 41);
    EXPECT_NEAR(p.w, 0.5f, 1e-3f);
    EXPECT_EQ(shared::projection_lookup(0.0f).k1, 90);
}

TEST(SharedFormulas, LeafInclinationAcceptanceFollowsTheDensities) {
    // Planophile favours horizontal leaves, erectophile vertical ones.
    EXPECT_FLOAT_EQ(shared::leaf_inclination_acceptance(1, 0.0f), 1.0f);
    EXPECT_NEAR(shared::leaf_inclination_acceptance(1, 1.5707964f), 0.0f, 1e-6f);
    EXPECT_NEAR(shared::leaf_inclination_acceptance(2, 0.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(shared::leaf_inclination_acceptance(3, 0.7853982f), 1.0f, 1e-6f);
}

TEST(SharedFormulas, LidarRadiometryAndBins) {
    EXPECT_FLOAT_EQ(shared::lidar_surface_return(2.0f, 0.5f, 10.0f, 1.0f), 2.0f * 0.005f / 3.14159265f);
    EXPECT_FLOAT_EQ(lidar::surface_return(2.0f, 0.5f, 10.0f, 1.0f), shared::lidar_surface_return(2.0f, 0.5f, 10.0f, 1.0f));
    EXPECT_FLOAT_EQ(shared::lidar_backscatter_gamma(0, 0.3f), 0.33333334f);
    EXPECT_FLOAT_EQ(shared::lidar_backscatter_gamma(1, 1.0f), 0.75f);
    EXPECT_EQ(shared::lidar_range_bin(10.0f, 0.0f, 0.15f, 67), 66);
    EXPECT_EQ(shared::lidar_range_bin(-0.1f, 0.0f, 0.15f, 67), -1);
    EXPECT_EQ(shared::lidar_first_segment_bin(0.0f, 0.0f, 1.0f, 10), 0);
    EXPECT_EQ(shared::lidar_first_segment_bin(2.6f, 0.0f, 1.0f, 10), 3);
    EXPECT_EQ(shared::lidar_last_segment_bin(2.6f, 0.0f, 1.0f, 10), 2);
    EXPECT_EQ(shared::lidar_last_segment_bin(100.0f, 0.0f, 1.0f, 10), 9);
}

TEST(SharedFormulas, ParametricSkyShapeIsOneWithoutCoefficients) {
    EXPECT_FLOAT_EQ(shared::parametric_sky_shape_terms(0, 0, 0, 0, 0, 0, 0, 0, 0.4f, 0.9f, 0.8f, 1.3f), 1.0f);
    EXPECT_FLOAT_EQ(shared::parametric_sky_shape_terms(1, 0, 0, 0, 0, 0, 0, 0, 0.4f, 0.9f, 0.8f, 2.0f), 3.0f);
}

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof(b));
    return b;
}

float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof(x));
    return x;
}

// The inline minimum and maximum give the library's bits for every pair they
// are used on: all but zeros of opposite signs and NaN pairs, whose answer the
// library leaves to the operand order.
TEST(SharedFormulas, MinMaxGiveTheLibraryBits) {
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.95f, 1e-6f, float_of(1u), float_of(0x80000001u),
                            inf,  -inf,  std::nanf(""), -std::nanf(""), float_of(0x7FC01234u), 3.4e38f};
    for (const float a : values) {
        for (const float b : values) {
            if ((a == 0.0f && b == 0.0f && std::signbit(a) != std::signbit(b)) || (std::isnan(a) && std::isnan(b)))
                continue;
            // Run-time answers on both sides, not constants the compiler folded.
            volatile float va = a, vb = b;
            const float x = va, y = vb;
            EXPECT_EQ(bits_of(fmax_ieee(x, y)), bits_of(std::fmax(va, vb))) << a << " " << b;
            EXPECT_EQ(bits_of(fmin_ieee(x, y)), bits_of(std::fmin(va, vb))) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace qaro
