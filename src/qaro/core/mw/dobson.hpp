#pragma once
// Semi-empirical mixing model of moist soil (Dobson et al. 1985, alpha = 0.65)
// with the saline-water polynomials of Klein and Swift at a fixed salinity of
// 0.65. The constants fold a bulk density of 1.28 and a specific density of
// 2.66 in: 1.3800001 = 2.66 - 1.28, 1.833173 = 1 + (1.28/2.66)(eps_s^0.65 - 1),
// 1.5384616 = 1/0.65. The water term of the real part is
// m_v^beta'·(eps_fw'^0.65 - 1), one m_v^beta' below the textbook form; the
// model's users are calibrated against this form.
#include <cmath>

#include "core/mw/permittivity.hpp"
#include "core/mw/water_relaxation.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

QARO_HD Permittivity dobson_free_water(float frequency, float sand, float clay, float moisture, float celsius) {
    const float t = celsius;
    const float salinity_b = 1.0f + 2.282e-5f * t * 0.65f - 0.00049646996f - 3.2785997e-6f + 3.034606e-9f;
    const float salinity_a = 1.0f + 1.613e-5f * t * 0.65f - 0.0023764f + 1.35622495e-5f - 1.16221294e-7f;
    const float x_w = frequency * water_relaxation_polynomial(t) * salinity_b;
    const float delta_w = (87.134f - 0.1949f * t - 0.01276f * t * t + 0.0002491f * t * t * t) * salinity_a - 4.9f;
    const float conductivity = 0.83692f - 2.256f * sand + 1.594f * clay;
    const float relaxation = 1.0f + x_w * x_w;
    const float conduction_loss =
        conductivity * 1.3800001f / (6.2831855f * frequency * 8.854e-12f * 2.66f * moisture);
    float loss = x_w * delta_w / relaxation + conduction_loss;
    // Sand-rich soils have a negative effective conductivity; the free water
    // never gains energy, so its loss stops at zero.
    if (loss < 0.0f) loss = 0.0f;
    return {4.9f + delta_w / relaxation, loss};
}

QARO_HD Permittivity dobson_soil_permittivity(float frequency, float sand, float clay, float moisture,
                                              float temperature) {
    const Permittivity water = dobson_free_water(frequency, sand, clay, moisture, temperature - 273.15f);
    const float beta_real = 1.275f - 0.519f * sand - 0.152f * clay;
    const float beta_loss = 1.338f - 0.603f * sand - 0.166f * clay;
    const float real = std::pow(
        1.833173f + std::pow(moisture, beta_real) * (std::pow(water.real, 0.65f) - 1.0f) - moisture, 1.5384616f);
    // Dry soil holds no free water and so no free-water loss (the conduction
    // term alone would divide by the zero moisture).
    if (moisture == 0.0f) return {real, 0.0f};
    const float loss = std::pow(std::pow(moisture, beta_loss) * std::pow(water.loss, 0.65f), 1.5384616f);
    return {real, loss};
}

}  // namespace qaro::mw
