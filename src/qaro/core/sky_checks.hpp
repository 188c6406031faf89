#pragma once
// Run-start checks of the sky models stored in the spectral table.
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/sky.hpp"

namespace qaro {

// The parametric sky stays finite in every direction only inside its domain:
// finite coefficients, a gradation c1 <= 0 (exp(c1 / mu) grows without bound
// toward the horizon otherwise: c1 = 0.1 gives exp(100) at mu = 0.001), and
// exponential terms whose largest values, times the zenith radiance c9 and the
// 1 / 0.001 normalisation bound, stay within single precision.
inline bool parametric_sky_in_domain(const float* c) {
    for (int k = 0; k < kSkyCoefficients; ++k)
        if (!std::isfinite(c[k])) return false;
    if (c[1] > 0.0f) return false;
    const double pi = 3.14159265358979;
    const double gamma_term = std::fabs(c[2]) * std::exp(std::fmax(0.0, static_cast<double>(c[3]) * pi));
    const double glow_term = std::fabs(c[5]) * std::exp(std::fmax(0.0, static_cast<double>(c[6]) * pi * pi));
    const double shape = (1.0 + std::fabs(c[0])) *
                         (1.0 + gamma_term + std::fabs(c[4]) + glow_term + std::fabs(c[7]) + std::fabs(c[8]));
    return std::fabs(static_cast<double>(c[9])) * shape * 1000.0 <= 3.4028234663852886e38;
}

// Throws std::invalid_argument naming the first band whose coefficients leave the domain.
inline void require_parametric_sky_domain(const float* S, int offset, int bands) {
    for (int b = 0; b < bands; ++b)
        if (!parametric_sky_in_domain(S + offset + kSkyCoefficients * b))
            throw std::invalid_argument("parametric sky band " + std::to_string(b) +
                                        ": coefficients outside the model's domain (all finite, c1 <= 0, and "
                                        "exponential terms that keep the radiance finite)");
}

}  // namespace qaro
