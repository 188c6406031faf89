#pragma once
// Spectroscopic mixing model of moist soil (Mironov et al. 2009): refractive
// indices of dry soil, bound water and free water mix linearly in moisture.
// Temperature does not enter.
#include <cmath>

#include "core/mw/permittivity.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

// Refractive index n + j·k.
struct RefractiveIndex {
    float n;
    float k;
};

// Everything of the model that depends only on frequency and clay fraction.
struct MironovSoilConstants {
    RefractiveIndex dry;
    RefractiveIndex bound_water;
    RefractiveIndex free_water;
    float max_bound_water;  // m_vt
};

QARO_HD RefractiveIndex refractive_index(float eps_real, float eps_loss) {
    const float modulus = std::sqrt(eps_real * eps_real + eps_loss * eps_loss);
    return {std::sqrt((modulus + eps_real) / 2.0f), std::sqrt((modulus - eps_real) / 2.0f)};
}

QARO_HD MironovSoilConstants mironov_soil_constants(float frequency, float clay) {
    const float omega = 6.2831855f * frequency;
    MironovSoilConstants c;
    c.dry = {1.634f - 0.539f * clay + 0.2748f * clay * clay, 0.03952f - 0.04038f * clay};
    c.max_bound_water = 0.02863f + 0.30673f * clay;

    const float delta_b = 79.8f - 85.4f * clay + 32.7f * clay * clay - 4.9f;
    const float x_b = omega * (1.062e-11f + 3.45e-12f * clay);
    const float bound_real = 4.9f + delta_b / (1.0f + x_b * x_b);
    const float bound_loss = x_b * delta_b / (1.0f + x_b * x_b) + (0.3112f + 0.467f * clay) / (omega * 8.854e-12f);
    c.bound_water = refractive_index(bound_real, bound_loss);

    // Free water without a conductivity term.
    const float x_u = omega * 8.837e-12f;
    const float free_real = 4.9f + 95.1f / (1.0f + x_u * x_u);
    const float free_loss = x_u * 95.1f / (1.0f + x_u * x_u);
    c.free_water = refractive_index(free_real, free_loss);
    return c;
}

QARO_HD Permittivity mironov_soil_permittivity(const MironovSoilConstants& c, float moisture) {
    float n, k;
    if (moisture <= c.max_bound_water) {
        n = c.dry.n + (c.bound_water.n - 1.0f) * moisture;
        k = c.dry.k + c.bound_water.k * moisture;
    } else {
        const float free = moisture - c.max_bound_water;
        n = c.dry.n + (c.bound_water.n - 1.0f) * c.max_bound_water + (c.free_water.n - 1.0f) * free;
        k = c.dry.k + c.bound_water.k * c.max_bound_water + c.free_water.k * free;
    }
    return {n * n - k * k, 2.0f * n * k};
}

QARO_HD Permittivity mironov_soil_permittivity(float frequency, float clay, float moisture) {
    return mironov_soil_permittivity(mironov_soil_constants(frequency, clay), moisture);
}

}  // namespace qaro::mw
