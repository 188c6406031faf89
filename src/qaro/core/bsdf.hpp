#pragma once
// Scattering of the three material kinds (Lambertian, RPV, diffuse leaf) in a
// local frame whose z axis is the shading normal facing the arriving ray.
// Spectral values come from the scene's spectral table S at the material's offset o:
//   diffuse  S[o + b]                       reflectance (emissivity in thermal mode)
//   RPV      S[o + b], S[o + n + b], S[o + 2n + b], S[o + 3n + b]   rho0, k, Theta, rho_c
//   leaf     S[o + b], S[o + n + b], S[o + 2n + b]                  front, back reflectance, transmittance
// In thermal mode every kind emits with S[o + b]; a diffuse surface then
// reflects 1 - S[o + b] and a leaf follows shared::thermal_leaf_*.
#include <cmath>

#include "core/material.hpp"
#include "core/shared/optical_formulas.h"
#include "core/sampling.hpp"
#include "core/vec.hpp"

namespace qaro {

constexpr float kInvPi = 0.31830987f;

// Rahman-Pinty-Verstraete reflectance factor for two upper-hemisphere directions.
QARO_HD float rpv_reflectance(const float3& v, const float3& l, float rho0, float k, float theta, float rho_c) {
    return shared::rpv_reflectance_factor(v, l, rho0, k, theta, rho_c);
}

// A leaf's reflectance (light above the surface) or transmittance in thermal mode.
QARO_HD float thermal_leaf_scattering(const float* S, int o, int band, int n_bands, bool reflect) {
    const float eps = S[o + band], t = S[o + 2 * n_bands + band];
    return reflect ? shared::thermal_leaf_reflectance(eps, t) : shared::thermal_leaf_transmittance(eps, t);
}

// Scattering value of one band: w_view points back along the arriving ray, w_light
// toward the light or the next vertex. In thermal mode a material's table value
// is its emissivity and it scatters what it does not emit.
QARO_HD float evaluate_bsdf(int type, int o, int band, const float3* w_view, const float3* w_light, const float* S,
                            int n_bands, bool back_side, bool thermal) {
    const float cv = w_view->z, cl = w_light->z;
    switch (static_cast<MaterialType>(type)) {
        case MaterialType::diffuse: {
            float r = S[o + band];
            if (thermal) r = 1.0f - r;
            return (cv > 0.0f && cl > 0.0f) ? r * kInvPi : 0.0f;
        }
        case MaterialType::leaf:
            if (cv <= 0.0f) return 0.0f;
            if (thermal) return thermal_leaf_scattering(S, o, band, n_bands, cl > 0.0f) * kInvPi;
            if (cl > 0.0f) return S[o + (back_side ? n_bands : 0) + band] * kInvPi;
            return S[o + 2 * n_bands + band] * kInvPi;
        case MaterialType::rpv:
            if (cv <= 0.0f || cl <= 0.0f) return 0.0f;
            return rpv_reflectance(*w_view, *w_light, S[o + band], S[o + n_bands + band], S[o + 2 * n_bands + band],
                                   S[o + 3 * n_bands + band]);
        default:
            return 0.0f;
    }
}

// Diffuse leaf: reflect with probability p_reflect, else transmit (cosine-weighted
// either way). The cosine of a sampled local direction lies in [+0, 1] (never -0
// or NaN), so its max with 0 here and in sample_bsdf needs no library call.
QARO_HD void sample_leaf(float p_reflect, const float u[3], float3& w, float& pdf) {
    w = sample_cosine_local(u[1], u[2]);
    const float z = w.z;
    if (u[0] >= p_reflect) {
        w.z = -z;
        pdf = (1.0f - p_reflect) * fmax_ieee(z, 0.0f) * kInvPi;
    } else {
        pdf = p_reflect * fmax_ieee(z, 0.0f) * kInvPi;
    }
}

QARO_HD void sample_fallback(float3& w, float& pdf) {
    w = {0.0f, 0.0f, 1.0f};
    pdf = 1.0f;
}

// A local direction and its density. The leaf's reflect/transmit choice uses its
// scalar reflectance params[0] and transmittance params[1].
QARO_HD void sample_bsdf(const MaterialData& m, const float u[3], float3& w, float& pdf) {
    switch (m.type) {
        case MaterialType::diffuse:
        case MaterialType::rpv:
            w = sample_cosine_local(u[0], u[1]);
            pdf = fmax_ieee(w.z, 0.0f) * kInvPi;
            return;
        case MaterialType::leaf: {
            const float r = m.params[0], t = m.params[1];
            if (r + t < 1e-8f) return sample_fallback(w, pdf);
            return sample_leaf(r / (r + t), u, w, pdf);
        }
        default:
            return sample_fallback(w, pdf);
    }
}

// The leaf's choice from the band sums r and t of its reflectance and transmittance.
QARO_HD void sample_leaf_band_mean(float r, float t, int n_bands, const float u[3], float3& w, float& pdf) {
    r /= static_cast<float>(n_bands);
    t /= static_cast<float>(n_bands);
    if (r + t < 1e-8f) return sample_fallback(w, pdf);
    sample_leaf(r / (r + t), u, w, pdf);
}

// As sample_bsdf, with the leaf's choice weighted by its band-averaged spectra.
QARO_HD void sample_bsdf_band_mean(const MaterialData& m, const float* S, int n_bands, bool back_side,
                                   const float u[3], float3& w, float& pdf) {
    if (m.type != MaterialType::leaf || n_bands <= 0) return sample_bsdf(m, u, w, pdf);
    const int o = m.spectral_offset;
    float r = 0.0f, t = 0.0f;
    for (int b = 0; b < n_bands; ++b) {
        r += S[o + (back_side ? n_bands : 0) + b];
        t += S[o + 2 * n_bands + b];
    }
    sample_leaf_band_mean(r, t, n_bands, u, w, pdf);
}

// A surface's direction in a camera run: as sample_bsdf, except that in
// thermal mode a leaf chooses by the band means of its thermal reflectance and
// transmittance, the values it scatters with there.
QARO_HD void sample_surface_bsdf(const MaterialData& m, const float* S, int n_bands, bool thermal, const float u[3],
                                 float3& w, float& pdf) {
    if (!thermal || m.type != MaterialType::leaf || n_bands <= 0) return sample_bsdf(m, u, w, pdf);
    float r = 0.0f, t = 0.0f;
    for (int b = 0; b < n_bands; ++b) {
        r += thermal_leaf_scattering(S, m.spectral_offset, b, n_bands, true);
        t += thermal_leaf_scattering(S, m.spectral_offset, b, n_bands, false);
    }
    sample_leaf_band_mean(r, t, n_bands, u, w, pdf);
}

}  // namespace qaro
