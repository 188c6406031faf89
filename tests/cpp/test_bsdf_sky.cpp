/*
 * Checks surface scattering and sky radiance against values that can be worked out by hand. The
 * BSDF tests build directions in a local frame with the normal along +z and pass them, with a
 * small spectral array, through one evaluation wrapper; the sampling tests compare the returned
 * direction and pdf with the same reflectances. The sky tests fill a coefficient array and look up
 * single directions, chosen to hit the horizon, the azimuth seam and the fallbacks. Spectral
 * arrays hold one block per parameter, each as long as the band count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/bsdf.hpp"
#include "core/sampling.hpp"
#include "core/sky.hpp"

using namespace qaro;

namespace {

// Theta is measured from +z and phi from +x toward +y, so a theta above 90 degrees points below
// the surface.
float3 dir(float theta_deg, float phi_deg) {
    const float t = theta_deg * 0.017453292f, p = phi_deg * 0.017453292f;
    return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

float eval(MaterialType type, const std::vector<float>& S, float3 v, float3 l, int band = 0, int n = 1,
           bool back = false, bool thermal = false) {
    return evaluate_bsdf(static_cast<int>(type), 0, band, &v, &l, S.data(), n, back, thermal);
}

// Directional-hemispherical reflectance of a BSDF for one incidence direction, by quadrature.
double albedo(MaterialType type, const std::vector<float>& S, float3 l) {
    // Midpoint rule over the upper hemisphere of view directions, weighted by cos(t) sin(t) dt dp.
    // For a Lambertian surface its relative error is about 1e-5, well inside the tolerance of the
    // caller.
    double sum = 0.0;
    const int nt = 200, np = 200;
    for (int i = 0; i < nt; ++i) {
        const double t = (i + 0.5) * (M_PI / 2) / nt;
        for (int j = 0; j < np; ++j) {
            const double p = (j + 0.5) * 2 * M_PI / np;
            const float3 v{float(std::sin(t) * std::cos(p)), float(std::sin(t) * std::sin(p)), float(std::cos(t))};
            sum += eval(type, S, v, l) * std::cos(t) * std::sin(t) * (M_PI / 2 / nt) * (2 * M_PI / np);
        }
    }
    return sum;
}

}  // namespace

TEST(Bsdf, LambertianAndThermal) {
    const std::vector<float> S{0.3f};
    const float3 up = dir(10, 0), other = dir(60, 120), below{0, 0, -1};
    EXPECT_FLOAT_EQ(eval(MaterialType::diffuse, S, up, other), 0.3f * kInvPi);
    EXPECT_EQ(eval(MaterialType::diffuse, S, up, below), 0.0f);
    EXPECT_EQ(eval(MaterialType::diffuse, S, below, up), 0.0f);
    // The thermal flag turns reflectance into emissivity: 1 - 0.3 = 0.7.
    EXPECT_FLOAT_EQ(eval(MaterialType::diffuse, S, up, other, 0, 1, false, true), 0.7f * kInvPi);
    EXPECT_NEAR(albedo(MaterialType::diffuse, S, dir(30, 0)), 0.3, 1e-4);  // energy: rho
}

TEST(Bsdf, LeafFaces) {
    // Two bands: front reflectance, back reflectance, transmittance blocks.
    const std::vector<float> S{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    // The direction t lies 40 degrees from the downward normal, so pairing it with v asks for
    // transmission. Band 1 then reads S[1], S[3] and S[5] for front, back and transmittance.
    const float3 v = dir(20, 0), l = dir(40, 90), t = dir(140, 0);
    EXPECT_FLOAT_EQ(eval(MaterialType::leaf, S, v, l, 1, 2), 0.2f * kInvPi);
    EXPECT_FLOAT_EQ(eval(MaterialType::leaf, S, v, l, 1, 2, true), 0.4f * kInvPi);
    EXPECT_FLOAT_EQ(eval(MaterialType::leaf, S, v, t, 1, 2, true), 0.6f * kInvPi);
    // A view direction below the surface gives zero even for a leaf; the back flag, not the sign
    // of v.z, selects the face.
    EXPECT_EQ(eval(MaterialType::leaf, S, t, v, 0, 2), 0.0f);
}

TEST(Bsdf, RpvSpecialCases) {
    // k = 1, Theta = 0, rho_c = 1: a Lambertian reflectance factor rho0.
    const std::vector<float> S{0.25f, 1.0f, 0.0f, 1.0f};
    for (float3 v : {dir(0, 0), dir(30, 10), dir(70, 200)})
        for (float3 l : {dir(5, 0), dir(45, 90), dir(80, 300)}) EXPECT_NEAR(eval(MaterialType::rpv, S, v, l), 0.25f, 1e-6f);
    EXPECT_EQ(eval(MaterialType::rpv, S, dir(30, 0), dir(100, 0)), 0.0f);
    // One direction along the normal: G is the other direction's tangent (hotspot factor term).
    const std::vector<float> H{0.2f, 1.0f, 0.0f, 0.0f};
    const float3 l = dir(45, 30);
    // With rho_c = 0 and G = tan 45 = 1 the hotspot factor is 1 + 1 / 2 = 1.5, so the expected
    // value is 0.3.
    EXPECT_NEAR(eval(MaterialType::rpv, H, dir(0, 0), l), 0.2f * (1.0f + 1.0f / (1.0f + 1.0f)), 1e-5f);
}

TEST(Bsdf, OtherTypesScatterNothing) {
    const std::vector<float> S{1, 1, 1, 1};
    EXPECT_EQ(eval(MaterialType(5), S, dir(10, 0), dir(20, 0)), 0.0f);
    MaterialData m;
    m.type = MaterialType(5);
    const float u[3] = {0.3f, 0.6f, 0.9f};
    float3 w;
    float pdf;
    // The sampler must still fill its outputs for such a type; a pdf of 1 keeps a later division
    // finite while the zero BSDF removes the contribution.
    sample_bsdf(m, u, w, pdf);
    EXPECT_EQ(w.z, 1.0f);
    EXPECT_EQ(pdf, 1.0f);
}

TEST(Bsdf, LeafSampling) {
    MaterialData m;
    m.type = MaterialType::leaf;
    m.spectral_offset = 0;
    float3 w;
    float pdf;
    // The params are still at their defaults here, and the sampler falls back to the normal with
    // pdf 1.
    const float degenerate[3] = {0.2f, 0.5f, 0.5f};
    sample_bsdf(m, degenerate, w, pdf);
    EXPECT_EQ(w.z, 1.0f);
    EXPECT_EQ(pdf, 1.0f);
    // The band-mean sampler uses the spectra instead: mean R 0.2, mean T 0.6, so p_r = 0.25.
    const std::vector<float> S{0.1f, 0.3f, 0.9f, 0.9f, 0.5f, 0.7f};
    const float at_pr[3] = {0.25f, 0.5f, 0.5f};
    sample_bsdf_band_mean(m, S.data(), 2, false, at_pr, w, pdf);
    EXPECT_LT(w.z, 0.0f);  // u[0] = p_r transmits
    EXPECT_NEAR(pdf, 0.75f * -w.z * kInvPi, 1e-6f);
    m.params[0] = 0.3f;
    m.params[1] = 0.1f;
    // Now p_r = 0.3 / (0.3 + 0.1) = 0.75, so 0.74 falls just on the reflecting side.
    const float reflect[3] = {0.74f, 0.5f, 0.5f};
    sample_bsdf(m, reflect, w, pdf);
    EXPECT_GT(w.z, 0.0f);
    EXPECT_NEAR(pdf, 0.75f * w.z * kInvPi, 1e-6f);
}

TEST(Bsdf, CosineSamplingMatchesEvaluation) {
    // Estimator sum f |cos| / pdf over sampled directions gives the albedo rho.
    MaterialData m;
    m.type = MaterialType::diffuse;
    const std::vector<float> S{0.4f};
    RNG rng(7, 3);
    double sum = 0.0;
    const int n = 20000;
    const float3 v = dir(25, 0);
    for (int i = 0; i < n; ++i) {
        const float u[3] = {rng.next_float(), rng.next_float(), rng.next_float()};
        float3 w;
        float pdf;
        sample_bsdf(m, u, w, pdf);
        // The pdf is cos / pi, so each term equals rho and the mean has no sampling noise, which
        // permits the tight tolerance. A skipped sample would still count in n and lower the mean
        // by 0.4 / 20000 = 2e-5, enough to fail.
        if (pdf > 1e-8f) sum += eval(MaterialType::diffuse, S, v, w) * std::fabs(w.z) / pdf;
    }
    EXPECT_NEAR(sum / n, 0.4, 1e-5);
}

TEST(Sky, Tabulated) {
    // The table starts at offset 1 and band 0 stays zero, so an ignored offset or band shows up as
    // a wrong value.
    std::vector<float> S(1 + 2 * kSkyTableSize, 0.0f);
    const int o = 1;
    // Band 1: value = row * 100 + column.
    for (int r = 0; r < kSkyRows; ++r)
        for (int c = 0; c < kSkyColumns; ++c) S[o + kSkyTableSize + 32 * r + c] = float(r * 100 + c);
    const float3 down{0, 0, -1}, horizon{1, 0, 0}, zenith{0, 0, 1};
    EXPECT_EQ(evaluate_tabulated_sky(S.data(), o, &down, 1), 0.0);
    EXPECT_EQ(evaluate_tabulated_sky(S.data(), o, &horizon, 1), 0.0);
    // A negative offset means no table, even for a direction that would otherwise have a value.
    EXPECT_EQ(evaluate_tabulated_sky(S.data(), -1, &zenith, 1), 0.0);
    // Toward -y: azimuth 0, column 0; zenith 30 deg: row 5.
    const float3 d30{0.0f, -0.5f, 0.8660254f};
    // Rows are 6 degrees apart, so 30 / 6 = 5.
    EXPECT_NEAR(evaluate_tabulated_sky(S.data(), o, &d30, 1), 500.0, 1e-2);
    // Just above the horizon: rows 14 and 15 with weight near 1.
    const float3 low = normalize(float3{0.0f, -1.0f, 1e-4f});
    // The direction is 1e-4 rad above the horizon, or about 0.001 row short of row 15, giving
    // roughly 1499.9.
    EXPECT_NEAR(evaluate_tabulated_sky(S.data(), o, &low, 1), 1500.0, 0.1);
    // Azimuth just below 2 pi interpolates column 31 with column 0.
    const float3 wrap = normalize(float3{-0.01f, -1.0f, 1.0f});
    const double v = evaluate_tabulated_sky(S.data(), o, &wrap, 1);
    const double row = 45.0 / 6.0;
    const double phi_cols = (2 * M_PI + std::atan2(-0.01, 1.0)) * 32 / (2 * M_PI);
    const double w = phi_cols - 31.0;
    // Here phi_cols is about 31.95, so column 31 has weight 0.05 and the result is near 751.6;
    // without the wrap to column 0 it would be near 781.
    EXPECT_NEAR(v, row * 100 + (1 - w) * 31 + w * 0, 0.2);
    // Negative tables never give negative radiance.
    for (float& x : S) x = -1.0f;
    EXPECT_EQ(evaluate_tabulated_sky(S.data(), o, &d30, 0), 0.0);
}

TEST(Sky, Parametric) {
    std::vector<float> c{-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.0f, 0.0f, 0.0f, 0.0f, 2.5f};
    const float3 sun = normalize(float3{0.3f, 0.2f, 0.9f}), zenith{0, 0, 1};
    // The shape is normalised by its own value at the zenith, so looking there returns c[9]
    // itself.
    EXPECT_NEAR(evaluate_parametric_sky(c.data(), 0, &zenith, 0, sun), 2.5f, 1e-5f);
    const float3 low{0.999f, 0.0f, -0.0447f};
    EXPECT_GT(evaluate_parametric_sky(c.data(), 0, &low, 0, sun), 0.0f);  // mu held at 0.001
    // Sun below the horizon: the normaliser uses gamma_z = 90 deg.
    const float3 set_sun{1, 0, -0.1f};
    // The c[4] term is absent because cos 90 degrees is zero.
    const float f = (1 + c[0] * std::exp(c[1])) * (1 + c[2] * std::exp(c[3] * 1.5707964f) + c[7] + c[8]);
    const float3 east{1, 0, 0};
    const float fe = (1 + c[0] * std::exp(c[1] / 0.001f)) *
                     (1 + c[2] * std::exp(c[3] * std::acos(std::fmin(std::fmax(dot(east, set_sun), -1.f), 1.f))) +
                      c[4] * dot(east, set_sun) * dot(east, set_sun) + c[7] * std::sqrt(0.001f) + c[8]);
    // The sun vector is not unit length, but its dot product with east is 1, so the angle is 0.
    // That makes fe 11.45 and f about 0.298, for a radiance near 95.9.
    EXPECT_NEAR(evaluate_parametric_sky(c.data(), 0, &east, 0, set_sun), 2.5f * fe / f, 1e-4f);
    c[9] = 0.0f;
    EXPECT_EQ(evaluate_parametric_sky(c.data(), 0, &zenith, 0, sun), 0.0f);
}

TEST(Sky, SelectionPrecedence) {
    std::vector<float> S(kSkyTableSize + 20, 0.0f);
    S[0] = 3.0f;                    // uniform at 0
    for (int i = 0; i < kSkyTableSize; ++i) S[10 + i] = 7.0f;  // tabulated at 10
    SkySelection sky;
    const float3 d{0, 0, 1};
    // A default selection has no sky source and yields zero.
    EXPECT_EQ(evaluate_selected_sky(S.data(), sky, d, 0), 0.0);
    sky.uniform = 0;
    EXPECT_EQ(evaluate_selected_sky(S.data(), sky, d, 0), 3.0);
    sky.tabulated = 10;
    // Both offsets are now set, and the table wins over the uniform value.
    EXPECT_NEAR(evaluate_selected_sky(S.data(), sky, d, 0), 7.0, 1e-6);
}
