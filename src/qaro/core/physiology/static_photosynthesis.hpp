#pragma once
// Static photosynthesis of one scene element: APAR from its absorbed spectra,
// a sunlit and a shaded leaf solved at their own temperatures, blended by the
// sunlit fraction.
#include <cmath>

#include "core/physiology/leaf_model.hpp"

namespace qaro::physiology {

// Photon flux per unit energy at a wavelength (umol J-1): lambda / (h c N_A),
// in the precision of the caller's accumulation.
template <typename Real>
QARO_HD Real photon_factor(Real wavelength_nm) {
    return wavelength_nm * Real(1e-9) / Real(0.119626565638697) * Real(1e6);
}

QARO_HD bool photosynthetically_active(float wavelength_nm) {
    return wavelength_nm >= 400.0f && wavelength_nm <= 700.0f;
}

struct ElementApar {
    float total = 0.0f;
    float sunlit = 0.0f;
    float shaded = 0.0f;
};

// Absorbed spectra (one element's row of n_bands values each) to APAR of the
// whole element, of its sunlit part (direct + diffuse share) and of its shaded part.
QARO_HD ElementApar element_apar(const float* top, const float* bottom, const float* direct, const float* wavelengths,
                                 int n_bands, float sunlit_fraction) {
    float total = 0.0f, direct_apar = 0.0f;
    for (int b = 0; b < n_bands; ++b) {
        if (!photosynthetically_active(wavelengths[b])) continue;
        const float k = photon_factor(wavelengths[b]);
        total += (top[b] + bottom[b]) * k;
        direct_apar += direct[b] * k;
    }
    ElementApar out;
    out.total = total;
    out.shaded = std::fmax(total - sunlit_fraction * direct_apar, 0.0f);
    out.sunlit = direct_apar + out.shaded;
    return out;
}

struct StaticPhotosynthesisElement {
    float temperature = 0.0f;
    float an = 0.0f;
    float gs = 0.0f;
    float phi_f = 0.0f;
    float apar = 0.0f;
    float apar_sunlit = 0.0f;
    float apar_shaded = 0.0f;
    float an_sunlit = 0.0f;
    float an_shaded = 0.0f;
    bool active = false;
    bool converged = false;
};

QARO_HD float sunlit_blend(float f, float sunlit, float shaded) { return f * sunlit + (1.0f - f) * shaded; }

// An inactive element reports only its blended temperature.
QARO_HD StaticPhotosynthesisElement static_photosynthesis_element(
    bool active, bool fluorescent, const float* top, const float* bottom, const float* direct,
    const float* wavelengths, int n_bands, float f, float t_sunlit, float t_shaded, LeafParameters leaf, float co2,
    float humidity, int max_iterations, float tolerance) {
    StaticPhotosynthesisElement out;
    out.temperature = sunlit_blend(f, t_sunlit, t_shaded);
    if (!active) return out;
    const ElementApar apar = element_apar(top, bottom, direct, wavelengths, n_bands, f);
    if (!fluorescent) leaf.quantum_yield = 0.0f;
    const LeafPhotosynthesis lit =
        leaf_photosynthesis(t_sunlit, apar.sunlit, leaf, co2, humidity, max_iterations, tolerance);
    const LeafPhotosynthesis shade =
        leaf_photosynthesis(t_shaded, apar.shaded, leaf, co2, humidity, max_iterations, tolerance);
    out.active = true;
    out.apar = apar.total;
    out.apar_sunlit = apar.sunlit;
    out.apar_shaded = apar.shaded;
    out.an = sunlit_blend(f, lit.an, shade.an);
    out.gs = sunlit_blend(f, lit.gs, shade.gs);
    out.phi_f = fluorescent ? sunlit_blend(f, lit.phi_f, shade.phi_f) : 0.0f;
    out.an_sunlit = lit.an;
    out.an_shaded = shade.an;
    out.converged = lit.converged && shade.converged;
    return out;
}

}  // namespace qaro::physiology
