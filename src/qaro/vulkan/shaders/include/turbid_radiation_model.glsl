// The per-sample radiation assembly of a Turbid leaf-area sample, step for
// step as turbid/turbid_radiation_transport.cpp (assemble_turbid_radiation_state)
// computes it from the leaf RRT's irradiance and its owner's optics, with f32
// where the host keeps double accumulators. Needs photon_factor and
// photosynthetically_active (core/shared/static_photosynthesis_formulas.h).
#ifndef QARO_TURBID_RADIATION_MODEL_GLSL
#define QARO_TURBID_RADIATION_MODEL_GLSL

// The sunlit probability clamped into [0, 1]; a NaN stays NaN.
float turbid_sunlit_probability(float p) {
    if (p < 0.0) p = 0.0;
    if (p > 1.0) p = 1.0;
    return p;
}

// Absorbed irradiance of one band on both faces of a sunlit and a shaded leaf.
struct TurbidBandAbsorption {
    float sunlit_top;
    float sunlit_bottom;
    float shaded_top;
    float shaded_bottom;
};

TurbidBandAbsorption turbid_band_absorption(float reflectance, float back_reflectance, float transmittance,
                                            float total_top_irradiance, float total_bottom_irradiance,
                                            float direct_top_irradiance, float direct_bottom_irradiance, float p) {
    float a_top = 1.0 - reflectance - transmittance;
    float a_bottom = 1.0 - back_reflectance - transmittance;
    if (!(a_top > 0.0)) a_top = 0.0;
    if (!(a_bottom > 0.0)) a_bottom = 0.0;
    const float direct_top = direct_top_irradiance * a_top, total_top = a_top * total_top_irradiance;
    const float direct_bottom = direct_bottom_irradiance * a_bottom, total_bottom = a_bottom * total_bottom_irradiance;
    // The shaded class receives the total minus the sunlit share of the beam.
    float shaded_top = total_top - direct_top * p;
    float shaded_bottom = total_bottom - direct_bottom * p;
    if (!(shaded_top > 0.0)) shaded_top = 0.0;
    if (!(shaded_bottom > 0.0)) shaded_bottom = 0.0;
    TurbidBandAbsorption a;
    a.sunlit_top = direct_top + shaded_top;
    a.sunlit_bottom = direct_bottom + shaded_bottom;
    a.shaded_top = shaded_top;
    a.shaded_bottom = shaded_bottom;
    return a;
}

// Photon flux (umol J-1) of a band's absorbed energy, 0 outside 400 to 700 nm.
float turbid_par_factor(float wavelength) {
    return photosynthetically_active(wavelength) ? photon_factor(wavelength) : 0.0;
}

#endif  // QARO_TURBID_RADIATION_MODEL_GLSL
