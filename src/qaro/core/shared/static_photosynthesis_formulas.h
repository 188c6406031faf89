// Static photosynthesis of one scene element: APAR from its absorbed spectra,
// a sunlit and a shaded leaf solved at their own temperatures, blended by the
// sunlit fraction. Shared by C++ and the GLSL shaders; needs
// core/shared/leaf_formulas.h first.
#ifndef QARO_STATIC_PHOTOSYNTHESIS_FORMULAS_H
#define QARO_STATIC_PHOTOSYNTHESIS_FORMULAS_H

// Photon flux per unit energy at a wavelength (umol J-1): lambda / (h c N_A).
QARO_HD float photon_factor(float wavelength_nm) { return wavelength_nm * 1e-9f / 0.11962656f * 1e6f; }

QARO_HD bool photosynthetically_active(float wavelength_nm) {
    return wavelength_nm >= 400.0f && wavelength_nm <= 700.0f;
}

struct ElementApar {
    float total QARO_INIT(0.0f);
    float sunlit QARO_INIT(0.0f);
    float shaded QARO_INIT(0.0f);
};

// APAR of the whole element, of its sunlit part (direct + diffuse share) and of
// its shaded part, from the photon-weighted sums over the PAR bands.
QARO_HD ElementApar split_element_apar(float total, float direct_apar, float sunlit_fraction) {
    ElementApar result;
    result.total = total;
    result.shaded = qmax(total - sunlit_fraction * direct_apar, 0.0f);
    result.sunlit = direct_apar + result.shaded;
    return result;
}

struct StaticPhotosynthesisElement {
    float temperature QARO_INIT(0.0f);
    float an QARO_INIT(0.0f);
    float gs QARO_INIT(0.0f);
    float phi_f QARO_INIT(0.0f);
    float apar QARO_INIT(0.0f);
    float apar_sunlit QARO_INIT(0.0f);
    float apar_shaded QARO_INIT(0.0f);
    float an_sunlit QARO_INIT(0.0f);
    float an_shaded QARO_INIT(0.0f);
    bool is_active QARO_INIT(false);
    bool converged QARO_INIT(false);
};

QARO_HD float sunlit_blend(float f, float sunlit, float shaded) { return f * sunlit + (1.0f - f) * shaded; }

// An active element's sunlit and shaded leaves; an inactive one reports only its
// blended temperature (callers pass false and skip the APAR sums).
QARO_HD StaticPhotosynthesisElement static_photosynthesis_from_apar(bool is_active, bool fluorescent, ElementApar apar,
                                                                    float f, float t_sunlit, float t_shaded,
                                                                    LeafParameters leaf, float co2, float humidity,
                                                                    int max_iterations, float tolerance) {
    StaticPhotosynthesisElement result;
    result.temperature = sunlit_blend(f, t_sunlit, t_shaded);
    result.an = 0.0f;
    result.gs = 0.0f;
    result.phi_f = 0.0f;
    result.apar = 0.0f;
    result.apar_sunlit = 0.0f;
    result.apar_shaded = 0.0f;
    result.an_sunlit = 0.0f;
    result.an_shaded = 0.0f;
    result.is_active = false;
    result.converged = false;
    if (!is_active) return result;
    if (!fluorescent) leaf.quantum_yield = 0.0f;
    const LeafPhotosynthesis lit =
        leaf_photosynthesis(t_sunlit, apar.sunlit, leaf, co2, humidity, max_iterations, tolerance);
    const LeafPhotosynthesis shade =
        leaf_photosynthesis(t_shaded, apar.shaded, leaf, co2, humidity, max_iterations, tolerance);
    result.is_active = true;
    result.apar = apar.total;
    result.apar_sunlit = apar.sunlit;
    result.apar_shaded = apar.shaded;
    result.an = sunlit_blend(f, lit.an, shade.an);
    result.gs = sunlit_blend(f, lit.gs, shade.gs);
    result.phi_f = fluorescent ? sunlit_blend(f, lit.phi_f, shade.phi_f) : 0.0f;
    result.an_sunlit = lit.an;
    result.an_shaded = shade.an;
    result.converged = lit.converged && shade.converged;
    return result;
}

#endif  // QARO_STATIC_PHOTOSYNTHESIS_FORMULAS_H
