// The microwave formulas the Vulkan wavefront shader compiles as GLSL, run as
// C++: the Mueller-table sampler against the bins the tables are read with,
// the trunk dihedral table's nodes and the trunk-axis rule of the host models.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/mw/trunk_ground.hpp"
#include "core/shared/shared_language.h"

namespace qaro::shared {
// The includer's readers of the scattering tables.
std::vector<float> test_cosine_cdf, test_azimuth_cdf;
float microwave_cosine_cdf(int, int i) { return test_cosine_cdf.at(static_cast<size_t>(i)); }
float microwave_azimuth_cdf(int, int i) { return test_azimuth_cdf.at(static_cast<size_t>(i)); }
}  // namespace qaro::shared

#include "core/shared/microwave_tables.h"

namespace qaro {
namespace {

constexpr float kTwoPi = 6.2831855f;

// A = B = 3 cosine bins and C = 4 azimuth bins with uneven probabilities; the
// tables start at offsets 2 (cosine) and 5 (azimuth) inside longer arrays.
shared::MuellerTable uneven_table() {
    const int A = 3, B = 3, C = 4;
    shared::test_cosine_cdf.assign(2, -1.0f);
    shared::test_azimuth_cdf.assign(5, -1.0f);
    for (int a = 0; a < A; ++a) {
        float total = 0.0f;
        for (int b = 0; b < B; ++b) shared::test_cosine_cdf.push_back(total += 1.0f + float(a * B + b));
        for (int b = 0; b < B; ++b) {
            float azimuth_total = 0.0f;
            for (int c = 0; c < C; ++c)
                shared::test_azimuth_cdf.push_back(azimuth_total += (c == 1 && b == 0) ? 0.0f : 1.0f + float(c));
        }
    }
    return shared::MuellerTable{0, 0, 2, 5, A, B, C};
}

TEST(MicrowaveFormulas, SampledDirectionsLieInTheBinsTheirDensitySays) {
    const shared::MuellerTable t = uneven_table();
    const float3 d = normalize(float3{0.4f, -0.3f, -0.7f});
    const int a = shared::cosine_bin(d.z, t.A);
    int seen = 0;
    for (float u1 : {0.01f, 0.3f, 0.55f, 0.99f})
        for (float u3 : {0.0f, 0.2f, 0.6f, 0.97f})
            for (float u : {0.05f, 0.5f, 0.95f}) {
                const shared::MuellerSample s = shared::sample_mueller_direction(t, d, u1, u, u3, u);
                ASSERT_GT(s.pdf, 0.0f);
                EXPECT_NEAR(dot(s.direction, s.direction), 1.0f, 1e-5f);
                // The density is the probability of the bins drawn over their solid angle.
                const int b = shared::cosine_bin(s.direction.z, t.B);
                const int c = shared::azimuth_bin(shared::direction_azimuth(s.direction) -
                                                      shared::direction_azimuth(d), t.C);
                const int cosines = t.cosine + a * t.B, azimuths = t.azimuth + (a * t.B + b) * t.C;
                const float p = shared::cdf_bin_probability(0, true, cosines, t.B, b) *
                                shared::cdf_bin_probability(0, false, azimuths, t.C, c);
                EXPECT_NEAR(s.pdf, p / ((2.0f / t.B) * (kTwoPi / t.C)), 1e-4f * s.pdf);
                EXPECT_FALSE(b == 0 && c == 1);  // a bin of probability 0 is never drawn
                ++seen;
            }
    EXPECT_EQ(seen, 48);
}

TEST(MicrowaveFormulas, AzimuthBinsAreCentredOnTheirNodes) {
    // Forward (0) and backward (pi) scattering sit mid-bin for an even count.
    EXPECT_EQ(shared::azimuth_bin(0.0f, 8), 0);
    EXPECT_EQ(shared::azimuth_bin(-0.3f, 8), 0);
    EXPECT_EQ(shared::azimuth_bin(0.3f, 8), 0);
    EXPECT_EQ(shared::azimuth_bin(3.14159f, 8), 4);
    EXPECT_EQ(shared::azimuth_bin(-3.14159f, 8), 4);
    EXPECT_EQ(shared::azimuth_bin(kTwoPi - 1e-4f, 8), 0);
    EXPECT_EQ(shared::cosine_bin(-1.0f, 4), 0);
    EXPECT_EQ(shared::cosine_bin(1.0f, 4), 3);
    EXPECT_EQ(shared::cosine_bin(0.49f, 4), 2);
    const shared::CosineNode n = shared::cosine_node(0.766f, 11);
    EXPECT_EQ(n.j0, 7);
    EXPECT_EQ(n.j1, 8);
    EXPECT_NEAR(n.f, 0.66f, 1e-5f);
    EXPECT_EQ(shared::cosine_node(1.0f, 11).j1, 10);
}

TEST(MicrowaveFormulas, DihedralNodesMapBackToTheirCoordinates) {
    for (const float3 axis : {float3{0, 0, 1}, normalize(float3{0.2f, 0.3f, 1.0f}), normalize(float3{-0.3f, 0, 1})}) {
        const float azimuth = shared::trunk_axis_azimuth(axis);
        for (int i : {0, 1, 100, 255, 256})
            for (int k : {0, 3, 128, 255}) {
                const float3 d = shared::dihedral_node_direction(i, k, azimuth);
                const float2 xy = shared::dihedral_coordinates(d, azimuth);
                EXPECT_NEAR(xy.x, float(i), 1e-3f);
                const float dk = std::fmod(xy.y - float(k) + 256.5f, 256.0f) - 0.5f;
                if (i < 256) EXPECT_NEAR(dk, 0.0f, 2e-3f) << i << " " << k;  // nadir has no azimuth
                EXPECT_LE(d.z, 0.0f);
            }
    }
    // The host trunk-ground model's axis frame uses the same azimuth.
    const float3 tilted = normalize(float3{-0.4f, 0.3f, 1.0f});
    const mw::SphericalFrame frame = mw::axis_frame(tilted);
    EXPECT_NEAR(frame.phi_hat.x, -std::sin(shared::trunk_axis_azimuth(tilted)), 1e-6f);
    EXPECT_EQ(shared::trunk_axis_azimuth(float3{0, 0, 1}), 0.0f);
    const float3 d{0.3f, 0.4f, -0.866f};
    const float3 g = shared::dihedral_ground_direction(d);
    EXPECT_FLOAT_EQ(g.z, d.z);  // its mirror image in a horizontal ground runs back along -d
    EXPECT_FLOAT_EQ(-g.x, d.x);
}

TEST(MicrowaveFormulas, LayerTermsCloseTheEnergyOfACrossing) {
    for (float tau : {0.0f, 0.3f, 3.0f})
        for (float omega : {0.0f, 0.4f, 1.0f})
            for (float mu : {0.0f, 0.5f, 1.0f}) {
                const float gamma = shared::layer_transmittance(tau, mu);
                // Emitted at T = 1, transmitted and scattered: all of it.
                EXPECT_NEAR(shared::layer_emission(omega, gamma, 1.0f) + gamma + shared::layer_scattering(omega, gamma),
                            1.0f, 1e-6f);
            }
    EXPECT_NEAR(shared::water_cloud_backscatter(0.2f, 0.8f, 0.5f), 0.75f * 0.2f * 0.8f * 0.5f, 1e-7f);
    EXPECT_EQ(shared::coherent_reflectivity(0.4f, 0.3f), 0.3f);
    EXPECT_EQ(shared::coherent_reflectivity(0.2f, 0.3f), 0.2f);
}

}  // namespace
}  // namespace qaro
