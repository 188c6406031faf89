#version 460
// Runs the shared leaf, Turbid leaf energy and joint branch models on a table of
// cases (32 floats in and out per case), so a test compares the GLSL build of
// each model with its C++ build on the same inputs.
#extension GL_GOOGLE_include_directive : require
#define QARO_GLSL 1
#define QARO_GLSL_COUNT uint
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/surface_energy_formulas.h"
#include "core/shared/turbid_leaf_energy_formulas.h"
#include "core/shared/joint_step_formulas.h"
#include "core/shared/periodic_tile.h"

layout(local_size_x = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Cases { float cases[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Results { float results[]; };
layout(push_constant) uniform ProbePush {
    uint kind;  // 0 leaf photosynthesis, 1 Turbid leaf energy, 2 joint branch step, 3 tile wall crossing
    uint count;
} push;

const uint kWords = 32u;

float x(uint k) { return cases[gl_GlobalInvocationID.x * kWords + k]; }
void y(uint k, float v) { results[gl_GlobalInvocationID.x * kWords + k] = v; }
float flag(bool b) { return b ? 1.0 : 0.0; }

LeafParameters leaf_at(uint k) {
    LeafParameters p;
    p.vcmax25 = x(k);
    p.jmax25 = x(k + 1u);
    p.rd25 = x(k + 2u);
    p.ball_berry_slope = x(k + 3u);
    p.ball_berry_intercept = x(k + 4u);
    p.quantum_yield = x(k + 5u);
    return p;
}

void leaf_photosynthesis_case() {
    const LeafPhotosynthesis p =
        leaf_photosynthesis(x(0u), x(1u), leaf_at(2u), x(8u), x(9u), floatBitsToUint(x(10u)), x(11u));
    y(0u, p.an);
    y(1u, p.gs);
    y(2u, p.ci);
    y(3u, p.phi_f);
    y(4u, flag(p.converged));
}

void turbid_leaf_energy_case() {
    TurbidLeafEnergyOwner owner;
    owner.emissivity = x(0u);
    owner.sidedness = x(1u);
    owner.sensible_derivative = x(2u);
    owner.latent_coefficient = x(3u);
    owner.ground_heat = x(4u);
    TurbidLeafEnergyClimate climate;
    climate.air_temperature = x(5u);
    climate.vapor_pressure = x(6u);
    climate.newton_max_iterations = int(x(7u));
    climate.newton_tolerance = x(8u);
    climate.damping = x(9u);
    const TurbidLeafUpdate u = turbid_leaf_damped_update(owner, climate, x(10u), x(11u), x(12u), x(13u), x(14u));
    const TurbidLeafFluxes f = turbid_leaf_fluxes(owner, climate, x(15u), u.sunlit, u.shaded, x(12u), x(13u), x(14u));
    y(0u, u.sunlit);
    y(1u, u.shaded);
    y(2u, u.change);
    y(3u, flag(u.newton_converged));
    y(4u, f.sensible);
    y(5u, f.latent);
    y(6u, f.emitted);
    y(7u, f.net_radiation);
    y(8u, f.emitted_sunlit);
    y(9u, f.latent_shaded);
    y(10u, turbid_sample_emission(x(16u), owner.emissivity, x(15u), u.sunlit, u.shaded));
}

void joint_branch_case() {
    JointBranchInputs b;
    b.farquhar = x(0u) != 0.0;
    b.temperature = x(1u);
    b.absorbed_shortwave = x(2u);
    b.absorbed_longwave = x(3u);
    b.apar = x(4u);
    b.emissivity = x(5u);
    b.sidedness = x(6u);
    b.sensible_derivative = x(7u);
    b.latent_coefficient = x(8u);
    b.ground_heat = x(9u);
    b.leaf_width = x(10u);
    b.stomata_sides = x(11u);
    b.leaf = leaf_at(12u);
    b.air_temperature = x(18u);
    b.vapor_pressure = x(19u);
    b.co2 = x(20u);
    b.relative_humidity = x(21u);
    b.pressure = x(22u);
    b.wind = x(23u);
    b.damping = x(24u);
    const JointBranchResult r = joint_branch_step(b, x(25u), x(26u));
    y(0u, r.temperature);
    y(1u, r.an);
    y(2u, r.gs);
    y(3u, r.net_radiation);
    y(4u, r.sensible_heat);
    y(5u, r.latent_heat);
    y(6u, r.temperature_change);
    y(7u, r.energy_residual);
    y(8u, r.physiology_change);
    y(9u, flag(r.converged));
}

// The wall a ray from p along d leaves [0, X] x [0, Y] through, the point
// there after the crossing, and p itself crossing a wall of that axis.
void tile_wall_case() {
    const vec3 p = vec3(x(0u), x(1u), x(2u)), d = vec3(x(3u), x(4u), x(5u));
    const vec2 wall = periodic_tile_exit(p, d, x(6u), x(7u));
    const vec3 q = wrap_to_opposite_wall(p + wall.x * d, d, int(wall.y), x(6u), x(7u));
    const vec3 s = wrap_to_opposite_wall(p, d, int(wall.y), x(6u), x(7u));
    y(0u, wall.x);
    y(1u, wall.y);
    y(2u, q.x);
    y(3u, q.y);
    y(4u, q.z);
    y(5u, s.x);
    y(6u, s.y);
}

void main() {
    if (gl_GlobalInvocationID.x >= push.count) return;
    if (push.kind == 0u)
        leaf_photosynthesis_case();
    else if (push.kind == 1u)
        turbid_leaf_energy_case();
    else if (push.kind == 2u)
        joint_branch_case();
    else
        tile_wall_case();
}
