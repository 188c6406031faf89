#version 460
#extension GL_GOOGLE_include_directive : require
// Energy-balance process elements: the shared surface energy balance solved (a
// Newton limit above 0) or evaluated at the given temperature (limit 0); an
// inactive element keeps its temperature and reports zero fluxes.
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/surface_energy_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Active { uint active_flags[]; };
layout(std430, set = 0, binding = 1) readonly buffer Temperature { float temperature_in[]; };
layout(std430, set = 0, binding = 2) readonly buffer Shortwave { float absorbed_shortwave[]; };
layout(std430, set = 0, binding = 3) readonly buffer Longwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 5) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 6) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 7) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 8) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 9) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, set = 0, binding = 10) writeonly buffer NetRadiation { float net_radiation_out[]; };
layout(std430, set = 0, binding = 11) writeonly buffer Sensible { float sensible_out[]; };
layout(std430, set = 0, binding = 12) writeonly buffer Latent { float latent_out[]; };
layout(std430, set = 0, binding = 13) writeonly buffer Emitted { float emitted_out[]; };
layout(std430, set = 0, binding = 14) writeonly buffer Converged { uint converged_out[]; };

layout(push_constant) uniform Push {
    uint n;
    uint newton_max_iterations;
    float newton_tolerance;
    float air_temperature;
    float vapor_pressure;
} pc;

void main() {
    const uint e = dispatch_item_index();
    if (e >= pc.n) return;
    if (active_flags[e] == 0u) {
        temperature_out[e] = temperature_in[e];
        net_radiation_out[e] = 0.0f;
        sensible_out[e] = 0.0f;
        latent_out[e] = 0.0f;
        emitted_out[e] = 0.0f;
        converged_out[e] = 0u;
        return;
    }
    SurfaceEnergyInputs inputs;
    inputs.absorbed_radiation = absorbed_shortwave[e] + absorbed_longwave[e];
    inputs.emissivity = emissivity[e];
    inputs.sidedness = sidedness[e];
    inputs.sensible_derivative = sensible_derivative[e];
    inputs.latent_coefficient = latent_coefficient[e];
    inputs.ground_heat = ground_heat[e];
    inputs.air_temperature = pc.air_temperature;
    inputs.vapor_pressure = pc.vapor_pressure;
    const bool solve = pc.newton_max_iterations > 0u;
    const SurfaceEnergyState s = solve_surface_energy_balance(temperature_in[e], inputs, solve,
                                                              int(pc.newton_max_iterations), pc.newton_tolerance);
    temperature_out[e] = s.temperature;
    net_radiation_out[e] = s.net_radiation;
    sensible_out[e] = s.sensible_heat;
    latent_out[e] = s.latent_heat;
    emitted_out[e] = s.emitted_longwave;
    converged_out[e] = s.converged ? 1u : 0u;
}
