#version 460
// Static photosynthesis process: one invocation per element, per-material leaf
// parameters, sunlit and shaded leaves from the shared formulas.
#extension GL_GOOGLE_include_directive : require
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/static_photosynthesis_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Top { float absorbed_top[]; };
layout(std430, set = 0, binding = 1) readonly buffer Bottom { float absorbed_bottom[]; };
layout(std430, set = 0, binding = 2) readonly buffer Direct { float absorbed_direct[]; };
layout(std430, set = 0, binding = 3) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, set = 0, binding = 4) readonly buffer SunlitIn { float sunlit_fraction_in[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialIds { int material_ids[]; };
layout(std430, set = 0, binding = 6) readonly buffer MaterialActive { uint material_active[]; };
layout(std430, set = 0, binding = 7) readonly buffer MaterialFluorescent { uint material_fluorescent[]; };
layout(std430, set = 0, binding = 8) readonly buffer TemperatureSunlitIn { float element_temperature[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vcmax { float vcmax25[]; };
layout(std430, set = 0, binding = 10) readonly buffer Jmax { float jmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Rd { float rd25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 13) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 14) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, set = 0, binding = 15) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, set = 0, binding = 16) writeonly buffer An { float an_out[]; };
layout(std430, set = 0, binding = 17) writeonly buffer Gs { float gs_out[]; };
layout(std430, set = 0, binding = 18) writeonly buffer PhiF { float phi_f_out[]; };
layout(std430, set = 0, binding = 19) writeonly buffer AparOut { float apar_out[]; };
layout(std430, set = 0, binding = 20) writeonly buffer ActiveMask { uint active_out[]; };
layout(std430, set = 0, binding = 21) writeonly buffer Converged { uint converged_out[]; };
layout(std430, set = 0, binding = 22) writeonly buffer TemperatureSunlit { float temperature_sunlit_out[]; };
layout(std430, set = 0, binding = 23) writeonly buffer TemperatureShaded { float temperature_shaded_out[]; };
layout(std430, set = 0, binding = 24) writeonly buffer SunlitOut { float sunlit_fraction_out[]; };
layout(std430, set = 0, binding = 25) writeonly buffer AparSunlit { float apar_sunlit_out[]; };
layout(std430, set = 0, binding = 26) writeonly buffer AparShaded { float apar_shaded_out[]; };
layout(std430, set = 0, binding = 27) writeonly buffer AnSunlit { float an_sunlit_out[]; };
layout(std430, set = 0, binding = 28) writeonly buffer AnShaded { float an_shaded_out[]; };
layout(std430, set = 0, binding = 29) readonly buffer TemperatureShadedIn { float element_temperature_shaded[]; };

layout(push_constant) uniform Push {
    uint n_elements;
    uint n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
} pc;

void main() {
    const uint e = dispatch_item_index();
    if (e >= pc.n_elements) return;
    const int k = material_ids[e];
    const bool is_active = k >= 0 && material_active[k] != 0u;
    LeafParameters leaf;
    leaf.vcmax25 = 0.0f;
    leaf.jmax25 = 0.0f;
    leaf.rd25 = 0.0f;
    leaf.ball_berry_slope = 0.0f;
    leaf.ball_berry_intercept = 0.0f;
    leaf.quantum_yield = 0.0f;
    bool fluorescent = false;
    const float f = sunlit_fraction_in[e];
    ElementApar apar;
    apar.total = 0.0f;
    apar.sunlit = 0.0f;
    apar.shaded = 0.0f;
    if (is_active) {
        leaf.vcmax25 = vcmax25[k];
        leaf.jmax25 = jmax25[k];
        leaf.rd25 = rd25[k];
        leaf.ball_berry_slope = ball_berry_slope[k];
        leaf.ball_berry_intercept = ball_berry_intercept[k];
        leaf.quantum_yield = quantum_yield[k];
        fluorescent = material_fluorescent[k] != 0u;
        float total = 0.0f, direct_apar = 0.0f;
        const uint row = e * pc.n_bands;
        for (uint b = 0u; b < pc.n_bands; ++b) {
            if (!photosynthetically_active(wavelengths[b])) continue;
            const float w = photon_factor(wavelengths[b]);
            total += (absorbed_top[row + b] + absorbed_bottom[row + b]) * w;
            direct_apar += absorbed_direct[row + b] * w;
        }
        apar = split_element_apar(total, direct_apar, f);
    }
    const float t_sunlit = element_temperature[e];
    const float t_shaded = element_temperature_shaded[e];
    const StaticPhotosynthesisElement s = static_photosynthesis_from_apar(
        is_active, fluorescent, apar, f, t_sunlit, t_shaded, leaf, pc.co2, pc.relative_humidity, pc.max_iterations,
        pc.tolerance);
    temperature_out[e] = s.temperature;
    an_out[e] = s.an;
    gs_out[e] = s.gs;
    phi_f_out[e] = s.phi_f;
    apar_out[e] = s.apar;
    active_out[e] = s.is_active ? 1u : 0u;
    converged_out[e] = s.converged ? 1u : 0u;
    temperature_sunlit_out[e] = t_sunlit;
    temperature_shaded_out[e] = t_shaded;
    sunlit_fraction_out[e] = f;
    apar_sunlit_out[e] = s.apar_sunlit;
    apar_shaded_out[e] = s.apar_shaded;
    an_sunlit_out[e] = s.an_sunlit;
    an_shaded_out[e] = s.an_shaded;
}
