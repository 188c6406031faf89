#pragma once
// The C++ face of the shared static photosynthesis
// (core/shared/static_photosynthesis_formulas.h), with the per-band APAR sums
// over one element's rows of absorbed spectra.
#include "core/physiology/leaf_model.hpp"

namespace qaro::physiology {
#include "core/shared/static_photosynthesis_formulas.h"

// Photon flux per unit energy in double, for accumulations in double.
QARO_HD double photon_factor(double wavelength_nm) { return wavelength_nm * 1e-9 / 0.119626565638697 * 1e6; }

// Absorbed spectra (one element's row of n_bands values each) to APAR.
QARO_HD ElementApar element_apar(const float* top, const float* bottom, const float* direct, const float* wavelengths,
                                 int n_bands, float sunlit_fraction) {
    float total = 0.0f, direct_apar = 0.0f;
    for (int b = 0; b < n_bands; ++b) {
        if (!photosynthetically_active(wavelengths[b])) continue;
        const float k = photon_factor(wavelengths[b]);
        total += (top[b] + bottom[b]) * k;
        direct_apar += direct[b] * k;
    }
    return split_element_apar(total, direct_apar, sunlit_fraction);
}

QARO_HD StaticPhotosynthesisElement static_photosynthesis_element(
    bool active, bool fluorescent, const float* top, const float* bottom, const float* direct,
    const float* wavelengths, int n_bands, float f, float t_sunlit, float t_shaded, LeafParameters leaf, float co2,
    float humidity, int max_iterations, float tolerance) {
    const ElementApar apar = active ? element_apar(top, bottom, direct, wavelengths, n_bands, f) : ElementApar{};
    return static_photosynthesis_from_apar(active, fluorescent, apar, f, t_sunlit, t_shaded, leaf, co2, humidity,
                                           max_iterations, tolerance);
}

}  // namespace qaro::physiology
