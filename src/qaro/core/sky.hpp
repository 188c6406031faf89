#pragma once
// Sky radiance models stored in the spectral table, n = band count:
//   uniform     S[o + b]                              radiance of band b in every direction
//   tabulated   S[o + 512 b + 32 r + c]               zenith row r (r * 6 deg, 15 = horizon),
//                                                     azimuth column c (c * 11.25 deg from -y toward +x)
//   parametric  S[o + 10 b + 0 .. 9]                  coefficients c0 .. c9, c9 the zenith radiance
#include <cmath>
#include <cstdint>

#include "core/shared/optical_formulas.h"
#include "core/vec.hpp"

namespace qaro {

constexpr int kSkyRows = 16;
constexpr int kSkyColumns = 32;
constexpr int kSkyTableSize = kSkyRows * kSkyColumns;
constexpr int kSkyCoefficients = 10;

// Azimuth of a direction: 0 toward -y, growing toward +x, in [0, 2 pi).
QARO_HD float sky_azimuth(const float3& d) {
    float phi = std::atan2(d.x, -d.y);
    if (phi < 0.0f) phi += 6.2831855f;
    return phi;
}

// Bilinear lookup of the 16 x 32 table; 0 below the horizon or without a table.
QARO_HD double evaluate_tabulated_sky(const float* S, int o, const float3* direction, int band) {
    const float3 d = *direction;
    if (o < 0 || d.z <= 0.0f) return 0.0;
    const float theta = std::acos(std::fmin(std::fmax(d.z, 0.0f), 1.0f));
    const float u = theta * 0.63661975f * 15.0f;
    const int i = static_cast<int>(u);
    int r0 = 0;
    float wr = u;
    if (i > 14) r0 = 14, wr = u - 14.0f;
    else if (i > 0) r0 = i, wr = u - static_cast<float>(i);
    const float a = sky_azimuth(d) * 5.092958f;
    const float j = std::floor(a);
    const float wc = a - j;
    const int c0 = static_cast<int>(j) & (kSkyColumns - 1);
    const int c1 = (c0 + 1) & (kSkyColumns - 1);
    const float* t = S + o + kSkyTableSize * band;
    const float* row0 = t + kSkyColumns * r0;
    const float* row1 = row0 + kSkyColumns;
    const double v0 = (1.0 - wc) * row0[c0] + static_cast<double>(wc) * row0[c1];
    const double v1 = (1.0 - wc) * row1[c0] + static_cast<double>(wc) * row1[c1];
    const double v = (1.0 - wr) * v0 + static_cast<double>(wr) * v1;
    return v < 0.0 ? 0.0 : v;
}

// Shape factor of the parametric model for an angle gamma from the sun, given
// with its cosine, the root of the view zenith cosine and the gradation exp(c1 / mu).
QARO_HD float parametric_sky_shape(const float* c, float gamma, float cg, float sqrt_mu, float gradation) {
    return shared::parametric_sky_shape_terms(c[0], c[2], c[3], c[4], c[5], c[6], c[7], c[8], gamma, cg, sqrt_mu,
                                              gradation);
}

// Ten-coefficient sky normalised at the zenith, so c9 is the zenith radiance.
QARO_HD float evaluate_parametric_sky(const float* S, int o, const float3* direction, int band, float3 sun) {
    const float* c = S + o + kSkyCoefficients * band;
    if (c[9] <= 0.0f) return 0.0f;
    const float3 d = *direction;
    const float mu = std::fmax(d.z, 0.001f);
    const float cos_gamma = std::fmin(std::fmax(dot(d, sun), -1.0f), 1.0f);
    const float f = parametric_sky_shape(c, std::acos(cos_gamma), cos_gamma, std::sqrt(mu), std::exp(c[1] / mu));
    const float s = std::fmin(std::fmax(sun.z, 0.0f), 1.0f);
    const float fz = parametric_sky_shape(c, std::acos(s), s, 1.0f, std::exp(c[1]));
    return std::fmax(0.0f, c[9] * f / std::fmax(fz, 0.001f));
}

// The scene's sky choice: tabulated before parametric before uniform; -1 = not set.
struct SkySelection {
    int32_t tabulated = -1;
    int32_t parametric = -1;
    int32_t uniform = -1;
    float3 sun{0.0f, 0.0f, 1.0f};  // sun of the parametric sky
};

QARO_HD double evaluate_selected_sky(const float* S, const SkySelection& sky, const float3& d, int band) {
    if (sky.tabulated >= 0) return evaluate_tabulated_sky(S, sky.tabulated, &d, band);
    if (sky.parametric >= 0) return static_cast<double>(evaluate_parametric_sky(S, sky.parametric, &d, band, sky.sun));
    if (sky.uniform >= 0) return static_cast<double>(S[sky.uniform + band]);
    return 0.0;
}

}  // namespace qaro
