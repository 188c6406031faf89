#version 460
// Leaf physiology solve: one invocation per element, the shared leaf model.
#extension GL_GOOGLE_include_directive : require
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Apar { float apar[]; };
layout(std430, set = 0, binding = 1) readonly buffer Temperature { float temperature_in[]; };
layout(std430, set = 0, binding = 2) readonly buffer Co2 { float co2[]; };
layout(std430, set = 0, binding = 3) readonly buffer Humidity { float relative_humidity[]; };
layout(std430, set = 0, binding = 4) readonly buffer Vcmax { float vcmax25[]; };
layout(std430, set = 0, binding = 5) readonly buffer Jmax { float jmax25[]; };
layout(std430, set = 0, binding = 6) readonly buffer Rd { float rd25[]; };
layout(std430, set = 0, binding = 7) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 8) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 9) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, set = 0, binding = 10) writeonly buffer An { float an_out[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Gs { float gs_out[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Ci { float ci_out[]; };
layout(std430, set = 0, binding = 13) writeonly buffer PhiF { float phi_f_out[]; };
layout(std430, set = 0, binding = 14) writeonly buffer Converged { uint converged_out[]; };
layout(std430, set = 0, binding = 15) readonly buffer Shortwave { float absorbed_shortwave[]; };
layout(std430, set = 0, binding = 16) readonly buffer Longwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 17) readonly buffer AirTemperature { float air_temperature[]; };
layout(std430, set = 0, binding = 18) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, set = 0, binding = 19) readonly buffer Pressure { float pressure[]; };
layout(std430, set = 0, binding = 20) readonly buffer Wind { float wind[]; };
layout(std430, set = 0, binding = 21) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 22) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 23) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 24) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 25) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, set = 0, binding = 26) writeonly buffer NetRadiation { float net_radiation_out[]; };
layout(std430, set = 0, binding = 27) writeonly buffer Sensible { float sensible_out[]; };
layout(std430, set = 0, binding = 28) writeonly buffer Latent { float latent_out[]; };

layout(push_constant) uniform Push {
    uint n_elements;
    uint n_bands;
    int max_iterations;
    float tolerance;
    uint dynamic_energy_balance;
    uint solve_temperature;
} pc;

void main() {
    const uint e = dispatch_item_index();
    if (e >= pc.n_elements) return;
    LeafElementInputs inputs;
    float total = 0.0f;
    for (uint b = 0u; b < pc.n_bands; ++b) total += apar[e * pc.n_bands + b];
    inputs.apar = total;
    inputs.temperature = temperature_in[e];
    inputs.co2 = co2[e];
    inputs.relative_humidity = relative_humidity[e];
    inputs.leaf.vcmax25 = vcmax25[e];
    inputs.leaf.jmax25 = jmax25[e];
    inputs.leaf.rd25 = rd25[e];
    inputs.leaf.ball_berry_slope = ball_berry_slope[e];
    inputs.leaf.ball_berry_intercept = ball_berry_intercept[e];
    inputs.leaf.quantum_yield = quantum_yield[e];
    inputs.energy.absorbed_radiation = absorbed_shortwave[e] + absorbed_longwave[e];
    inputs.energy.air_temperature = air_temperature[e];
    inputs.energy.vapor_pressure = vapor_pressure[e];
    inputs.energy.emissivity = emissivity[e];
    inputs.energy.sidedness = sidedness[e];
    inputs.energy.leaf_width = leaf_width[e];
    inputs.energy.stomata_sides = stomata_sides[e];
    inputs.energy.pressure = pressure[e];
    inputs.energy.wind = wind[e];
    const bool energy = pc.dynamic_energy_balance != 0u;
    const LeafElementSolution s =
        solve_leaf_element(inputs, energy, pc.solve_temperature != 0u, pc.max_iterations, pc.tolerance);
    an_out[e] = s.photosynthesis.an;
    gs_out[e] = s.photosynthesis.gs;
    ci_out[e] = s.photosynthesis.ci;
    phi_f_out[e] = s.photosynthesis.phi_f;
    converged_out[e] = s.converged ? 1u : 0u;
    temperature_out[e] = energy ? s.temperature : 0.0f;
    net_radiation_out[e] = s.energy.net_radiation;
    sensible_out[e] = s.energy.sensible_heat;
    latent_out[e] = s.energy.latent_heat;
}
