// Emission of the leaves a camera path meets inside a vegetation volume, and
// of sunlit or shaded surfaces, written once for C++ and GLSL (see
// shared_language.h): the thermal state of the leaf population (the instance's
// Turbid state, else the medium's material) or of the surface point, and its
// radiance from the two Planck terms.
#ifndef QARO_LEAF_EMISSION_FORMULAS_H
#define QARO_LEAF_EMISSION_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Sunlit and shaded leaf temperatures (K) and the probability that a leaf is
// sunlit. An instance state carries one emissivity for every band; the
// material's emissivity is its spectral value per band instead.
struct LeafThermalState {
    float sunlit;
    float shaded;
    float sunlit_probability;
    float emissivity;
    bool material_emissivity;
};

QARO_SHARED LeafThermalState instance_leaf_thermal(float sunlit, float shaded, float sunlit_fraction,
                                                   float emissivity) {
    LeafThermalState s;
    s.sunlit = sunlit;
    s.shaded = shaded;
    s.sunlit_probability = clamp(sunlit_fraction, 0.0f, 1.0f);
    s.emissivity = emissivity;
    s.material_emissivity = false;
    return s;
}

// Sunlit and shaded temperatures both set: sun exposure decides which applies.
QARO_SHARED bool sunlit_and_shaded_set(float sunlit, float shaded) { return sunlit > 0.0f && shaded > 0.0f; }

// From the material's temperature, sunlit and shaded temperature parameters:
// with both of the last two set, half of the leaves count as sunlit.
QARO_SHARED LeafThermalState material_leaf_thermal(float temperature, float sunlit, float shaded) {
    LeafThermalState s;
    const bool split = sunlit_and_shaded_set(sunlit, shaded);
    s.sunlit = split ? sunlit : temperature;
    s.shaded = split ? shaded : temperature;
    s.sunlit_probability = split ? 0.5f : 0.0f;
    s.emissivity = 0.0f;
    s.material_emissivity = true;
    return s;
}

// Two temperatures that differ make the sunlit probability the sun's
// transmittance to the leaf.
QARO_SHARED bool leaf_temperatures_differ(LeafThermalState s) { return abs(s.sunlit - s.shaded) > 1e-6f; }

QARO_SHARED bool leaf_population_emits(LeafThermalState s) { return s.sunlit > 0.0f && s.shaded > 0.0f; }

// Radiance of the population from the Planck radiances at its two temperatures.
QARO_SHARED float leaf_thermal_radiance(float planck_sunlit, float planck_shaded, float sunlit_probability,
                                        float emissivity) {
    return (sunlit_probability * planck_sunlit + (1.0f - sunlit_probability) * planck_shaded) * emissivity;
}

// A surface point in thermal mode: its per-primitive temperature when one
// applies, else its material's sunlit and shaded temperatures (both set) with
// the probability that the point is sunlit (1 or 0 behind an opaque surface,
// the sun's transmittance through vegetation volumes), else the material's
// temperature. Its radiance mixes the two Planck terms as a leaf population's.
QARO_SHARED LeafThermalState surface_thermal(bool per_primitive, float primitive_temperature, float temperature,
                                             float sunlit, float shaded, float sunlit_probability) {
    LeafThermalState s;
    const bool split = !per_primitive && sunlit_and_shaded_set(sunlit, shaded);
    const float single = per_primitive ? primitive_temperature : temperature;
    s.sunlit = split ? sunlit : single;
    s.shaded = split ? shaded : single;
    s.sunlit_probability = split ? clamp(sunlit_probability, 0.0f, 1.0f) : 1.0f;
    s.emissivity = 0.0f;
    s.material_emissivity = true;
    return s;
}

QARO_SHARED_END

#endif  // QARO_LEAF_EMISSION_FORMULAS_H
