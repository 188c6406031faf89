#version 460
#extension GL_GOOGLE_include_directive : require
// The joint thermo-physiology solve over mesh primitives, Turbid owners and the
// terrain, one invocation per element, as core/physiology/joint_coupling.cpp
// runs it on the host, in three modes:
//   0 publish: the elements' current temperatures and emissivities into the
//     transports' per-primitive and per-instance sources (a later element wins
//     a shared target, the first terrain element sets every terrain primitive
//     after the mesh elements, a Turbid instance gets its emitted radiance);
//   1 solve: absorbed longwave from the two transports, then for a dynamic
//     element the shared branch step (core/shared/joint_step_formulas.h) on
//     its sunlit and shaded branch, the mix by its sunlit fraction, and the
//     status: the largest temperature change, energy residual and physiology
//     change, and whether every branch converged (a non-finite measure
//     reaches the status as NaN and clears the flag);
//   2 final: absorbed longwave only, from the last transports.
// The branch memory of a Farquhar element is its an and gs planes of the
// previous iteration.
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/surface_energy_formulas.h"
#include "core/shared/joint_step_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Elements { uvec4 elements[]; };
layout(std430, set = 0, binding = 1) readonly buffer Emissivity { float emissivity[]; };
layout(std430, set = 0, binding = 2) readonly buffer Sidedness { float sidedness[]; };
layout(std430, set = 0, binding = 3) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, set = 0, binding = 4) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, set = 0, binding = 5) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, set = 0, binding = 8) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, set = 0, binding = 9) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, set = 0, binding = 10) readonly buffer Vcmax { float vcmax25[]; };
layout(std430, set = 0, binding = 11) readonly buffer Jmax { float jmax25[]; };
layout(std430, set = 0, binding = 12) readonly buffer Rd { float rd25[]; };
layout(std430, set = 0, binding = 13) readonly buffer Slope { float ball_berry_slope[]; };
layout(std430, set = 0, binding = 14) readonly buffer Intercept { float ball_berry_intercept[]; };
layout(std430, set = 0, binding = 16) buffer Values { float values[]; };
// Per-primitive longwave of the energy-balance transport (top and bottom side).
layout(std430, set = 0, binding = 17) readonly buffer PrimitiveTop { float primitive_top[]; };
layout(std430, set = 0, binding = 18) readonly buffer PrimitiveBottom { float primitive_bottom[]; };
// Per-sample longwave of the thermal leaf RRT.
layout(std430, set = 0, binding = 19) readonly buffer SampleTop { float sample_top[]; };
layout(std430, set = 0, binding = 20) readonly buffer SampleBottom { float sample_bottom[]; };
layout(std430, set = 0, binding = 21) readonly buffer Samples { float sample_words[]; };
layout(std430, set = 0, binding = 22) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 23) readonly buffer Terrain { uint terrain_primitives[]; };
layout(std430, set = 0, binding = 24) readonly buffer Areas { float primitive_areas[]; };
layout(std430, set = 0, binding = 25) readonly buffer TransportInstances { int transport_instances[]; };
layout(std430, set = 0, binding = 26) buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = 27) buffer PrimitiveEmissivity { float primitive_emissivity[]; };
layout(std430, set = 0, binding = 28) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, set = 0, binding = 29) buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(std430, set = 0, binding = 31) buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(std430, set = 0, binding = 32) buffer InstanceFraction { float instance_sunlit_fraction[]; };
// Maximum temperature change, energy residual and physiology change (as the
// bits of non-negative floats, ordered like the floats), all-converged flag.
layout(std430, set = 0, binding = 33) buffer Status { uint status[4]; };
layout(std430, set = 0, binding = 34) readonly buffer ShortwaveSunlit { float shortwave_sunlit[]; };
layout(std430, set = 0, binding = 35) readonly buffer ShortwaveShaded { float shortwave_shaded[]; };
layout(std430, set = 0, binding = 36) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, set = 0, binding = 37) readonly buffer AparShaded { float apar_shaded[]; };

layout(push_constant) uniform Push {
    uint mode;
    uint element_count;
    uint owner_count;
    uint terrain_count;
    uint primitive_count;
    uint instance_count;
    uint planes;
    uint zero0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    float zero1;
} pc;

#include "turbid_process_common.glsl"
#include "turbid_sample_records.glsl"

const uint kMesh = 0u;
const uint kTurbid = 1u;
const uint kTerrain = 2u;
const uint kFarquhar = 3u;

// Planes of the values buffer.
const uint kTemperaturePlane = 0u;
const uint kAnPlane = 1u;
const uint kGsPlane = 2u;
const uint kLongwavePlane = 3u;
const uint kNetRadiationPlane = 4u;
const uint kSensiblePlane = 5u;
const uint kLatentPlane = 6u;
const uint kFractionPlane = 7u;
const uint kSunlitTemperaturePlane = 8u;
const uint kShadedTemperaturePlane = 9u;
const uint kAnSunlitPlane = 10u;
const uint kAnShadedPlane = 11u;
const uint kGsSunlitPlane = 12u;
const uint kGsShadedPlane = 13u;
const uint kNetSunlitPlane = 14u;
const uint kNetShadedPlane = 15u;
const uint kSensibleSunlitPlane = 16u;
const uint kSensibleShadedPlane = 17u;
const uint kLatentSunlitPlane = 18u;
const uint kLatentShadedPlane = 19u;

float value(uint plane, uint i) { return values[plane * pc.element_count + i]; }
void set_value(uint plane, uint i, float v) { values[plane * pc.element_count + i] = v; }

uint representation(uint i) { return elements[i].x; }
uint local_index(uint i) { return elements[i].z; }

// (1 - f) T_sh^4 + f T_sun^4 of element i.
float class_mix_fourth_power(uint i) {
    const float f = value(kFractionPlane, i);
    const float ts = value(kSunlitTemperaturePlane, i), th = value(kShadedTemperaturePlane, i);
    return (1.0 - f) * (th * th * th * th) + f * (ts * ts * ts * ts);
}

bool terrain_primitive(uint p) {
    for (uint t = 0u; t < pc.terrain_count; ++t)
        if (terrain_primitives[t] == p) return true;
    return false;
}

void publish_mesh(uint i) {
    const uint p = local_index(i);
    bool terrain_element = false;
    for (uint j = 0u; j < pc.element_count; ++j) {
        if (representation(j) == kTerrain) terrain_element = true;
        if (j > i && representation(j) == kMesh && local_index(j) == p) return;  // a later element wins
    }
    if (terrain_element && terrain_primitive(p)) return;  // the terrain is applied after the meshes
    primitive_temperature[p] = sqrt(sqrt(class_mix_fourth_power(i)));
    primitive_emissivity[p] = emissivity[i];
}

void publish_terrain(uint i) {
    for (uint j = 0u; j < i; ++j)
        if (representation(j) == kTerrain) return;  // only the first terrain element
    for (uint t = 0u; t < pc.terrain_count; ++t) {
        const uint p = terrain_primitives[t];
        primitive_temperature[p] = value(kTemperaturePlane, i);
        primitive_emissivity[p] = emissivity[i];
    }
}

void publish_turbid(uint i) {
    const int instance = transport_instances[i];
    if (instance < 0 || uint(instance) >= pc.instance_count) return;
    for (uint j = i + 1u; j < pc.element_count; ++j)
        if (representation(j) == kTurbid && transport_instances[j] == instance) return;
    const float eps = emissivity[i];
    instance_temperature_sunlit[instance] = value(kSunlitTemperaturePlane, i);
    instance_temperature_shaded[instance] = value(kShadedTemperaturePlane, i);
    instance_sunlit_fraction[instance] = value(kFractionPlane, i);
    instance_emissivity[instance] = eps;
    instance_radiance[instance] = class_mix_fourth_power(i) * (eps * kStefanBoltzmann) / 3.1415927;
}

// Longwave absorbed by element i from the last transports.
void absorb_longwave(uint i) {
    const uint kind = representation(i);
    const float eps = emissivity[i];
    if (kind == kMesh) {
        const uint p = local_index(i);
        set_value(kLongwavePlane, i, eps * (primitive_top[p] + primitive_bottom[p]));
    } else if (kind == kTerrain) {
        CompensatedSum area = CompensatedSum(0.0, 0.0), weighted = CompensatedSum(0.0, 0.0);
        for (uint t = 0u; t < pc.terrain_count; ++t) {
            const uint p = terrain_primitives[t];
            area = compensated_add(area, primitive_areas[p]);
            weighted = compensated_add(weighted, eps * primitive_areas[p] * (primitive_top[p] + primitive_bottom[p]));
        }
        const float a = compensated_value(area);
        set_value(kLongwavePlane, i, a > 0.0 ? compensated_value(weighted) / a : 0.0);
    } else if (kind == kTurbid) {
        const uint o = local_index(i);
        float absorbed = 0.0;
        if (o < pc.owner_count) {
            CompensatedSum area = CompensatedSum(0.0, 0.0), weighted = CompensatedSum(0.0, 0.0);
            for (uint s = owner_begin(o); s < owner_end(o); ++s) {
                const float w = sample_weight(s);
                area = compensated_add(area, w);
                weighted = compensated_add(weighted, (sample_top[s] + sample_bottom[s]) * (eps * w));
            }
            const float a = compensated_value(area);
            absorbed = a > 0.0 ? compensated_value(weighted) / a : 0.0;
        }
        set_value(kLongwavePlane, i, absorbed);
    }
}

JointBranchInputs branch_inputs(uint i, bool sunlit) {
    JointBranchInputs b;
    b.farquhar = elements[i].y == kFarquhar;
    b.temperature = value(sunlit ? kSunlitTemperaturePlane : kShadedTemperaturePlane, i);
    b.absorbed_shortwave = sunlit ? shortwave_sunlit[i] : shortwave_shaded[i];
    b.apar = sunlit ? apar_sunlit[i] : apar_shaded[i];
    b.absorbed_longwave = value(kLongwavePlane, i);
    b.emissivity = emissivity[i];
    b.sidedness = sidedness[i];
    b.sensible_derivative = sensible_derivative[i];
    b.latent_coefficient = latent_coefficient[i];
    b.ground_heat = ground_heat[i];
    b.leaf_width = leaf_width[i];
    b.stomata_sides = stomata_sides[i];
    b.leaf.vcmax25 = vcmax25[i];
    b.leaf.jmax25 = jmax25[i];
    b.leaf.rd25 = rd25[i];
    b.leaf.ball_berry_slope = ball_berry_slope[i];
    b.leaf.ball_berry_intercept = ball_berry_intercept[i];
    b.leaf.quantum_yield = 0.0;
    b.air_temperature = pc.air_temperature;
    b.vapor_pressure = pc.vapor_pressure;
    b.co2 = pc.co2;
    b.relative_humidity = pc.relative_humidity;
    b.pressure = pc.pressure;
    b.wind = pc.wind_speed;
    b.damping = pc.damping;
    return b;
}

void store(uint i, uint sunlit_plane, uint shaded_plane, uint mixed_plane, float lit, float shade) {
    const float f = value(kFractionPlane, i);
    set_value(sunlit_plane, i, lit);
    set_value(shaded_plane, i, shade);
    set_value(mixed_plane, i, f * lit + (1.0 - f) * shade);
}

float larger_branch(float sunlit, float shaded) { return shaded > sunlit ? shaded : sunlit; }

// A non-negative measure as ordered bits; anything non-finite as NaN, above all.
uint measure_bits(float m) { return abs(m) <= 3.4028235e38 ? floatBitsToUint(abs(m)) : 0x7FC00000u; }

void solve(uint i) {
    absorb_longwave(i);
    if (elements[i].w == 0u) return;
    const JointBranchResult lit =
        joint_branch_step(branch_inputs(i, true), value(kAnSunlitPlane, i), value(kGsSunlitPlane, i));
    const JointBranchResult shade =
        joint_branch_step(branch_inputs(i, false), value(kAnShadedPlane, i), value(kGsShadedPlane, i));
    store(i, kSunlitTemperaturePlane, kShadedTemperaturePlane, kTemperaturePlane, lit.temperature, shade.temperature);
    store(i, kAnSunlitPlane, kAnShadedPlane, kAnPlane, lit.an, shade.an);
    store(i, kGsSunlitPlane, kGsShadedPlane, kGsPlane, lit.gs, shade.gs);
    store(i, kNetSunlitPlane, kNetShadedPlane, kNetRadiationPlane, lit.net_radiation, shade.net_radiation);
    store(i, kSensibleSunlitPlane, kSensibleShadedPlane, kSensiblePlane, lit.sensible_heat, shade.sensible_heat);
    store(i, kLatentSunlitPlane, kLatentShadedPlane, kLatentPlane, lit.latent_heat, shade.latent_heat);
    const uint t = measure_bits(larger_branch(lit.temperature_change, shade.temperature_change));
    const uint e = measure_bits(larger_branch(lit.energy_residual, shade.energy_residual));
    const uint p = measure_bits(larger_branch(lit.physiology_change, shade.physiology_change));
    atomicMax(status[0], t);
    atomicMax(status[1], e);
    atomicMax(status[2], p);
    const bool finite = t != 0x7FC00000u && e != 0x7FC00000u && p != 0x7FC00000u;
    if (!(lit.converged && shade.converged && finite)) atomicAnd(status[3], 0u);
}

void main() {
    const uint i = dispatch_item_index();
    if (i >= pc.element_count) return;
    if (pc.mode == 0u) {
        const uint kind = representation(i);
        if (kind == kMesh)
            publish_mesh(i);
        else if (kind == kTerrain)
            publish_terrain(i);
        else if (kind == kTurbid)
            publish_turbid(i);
    } else if (pc.mode == 1u) {
        solve(i);
    } else if (pc.mode == 2u) {
        absorb_longwave(i);
    }
}
