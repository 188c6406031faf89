#version 460
#extension GL_GOOGLE_include_directive : require
// The coupled leaf energy balance of a resident Turbid domain, the model of
// embree/turbid_processes.cpp on the shared formulas
// (core/shared/turbid_leaf_energy_formulas.h), in four modes:
//   1: one invocation per owner: the owner's longwave source, the leaf-area mean
//      of its samples' emission at their current temperatures, into its
//      instance's entry of the per-instance radiance (the thermal leaf RRT's
//      source; of several owners of one instance the last one wins);
//   2: one per sample: absorbed longwave from the RRT's top and bottom
//      irradiance, then the damped Newton update of both leaf classes; the
//      change and the Newton flags are kept for modes 3 and 0;
//   0: one per sample: the complete state record at the current temperatures;
//   3: one per sample: the status, the largest change of an active sample and
//      whether every active sample converged (a non-finite change clears it).
#define QARO_GLSL 1
#include "core/shared/shared_language.h"
#include "core/shared/leaf_formulas.h"
#include "core/shared/surface_energy_formulas.h"
#include "core/shared/turbid_leaf_energy_formulas.h"

layout(local_size_x = 128) in;

#include "dispatch_index.glsl"

struct OwnerRecord {
    int transport_medium_id;
    int transport_instance_id;
    uint is_active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};

layout(std430, set = 0, binding = 0) readonly buffer Source { float source[]; };
layout(std430, set = 0, binding = 1) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 2) readonly buffer Owners { OwnerRecord owners[]; };
layout(std430, set = 0, binding = 3) buffer AbsorbedLongwave { float absorbed_longwave[]; };
layout(std430, set = 0, binding = 4) readonly buffer TopLongwave { float top_longwave[]; };
layout(std430, set = 0, binding = 5) readonly buffer BottomLongwave { float bottom_longwave[]; };
layout(std430, set = 0, binding = 7) buffer SunlitTemperature { float sunlit_temperature[]; };
layout(std430, set = 0, binding = 8) buffer ShadedTemperature { float shaded_temperature[]; };
// Bound for exactly the scene's instances (one entry when there are none).
layout(std430, set = 0, binding = 9) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, set = 0, binding = 10) writeonly buffer State { float planes[]; };
layout(std430, set = 0, binding = 11) buffer Convergence { uint convergence[]; };
layout(std430, set = 0, binding = 12) buffer Change { float change[]; };
layout(std430, set = 0, binding = 13) buffer LargestChange { uint largest_change_bits; };
layout(std430, set = 0, binding = 14) buffer AllConverged { uint all_converged; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint mode;
    float air_temperature;
    float vapor_pressure;
    uint newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
} pc;

#include "turbid_process_common.glsl"

const float kInvPi = 0.31830987;

TurbidLeafEnergyOwner leaf_owner(OwnerRecord o) {
    TurbidLeafEnergyOwner owner;
    owner.emissivity = o.emissivity;
    owner.sidedness = o.sidedness;
    owner.sensible_derivative = o.sensible_derivative;
    owner.latent_coefficient = o.latent_coefficient;
    owner.ground_heat = o.ground_heat;
    return owner;
}

TurbidLeafEnergyClimate climate() {
    TurbidLeafEnergyClimate c;
    c.air_temperature = pc.air_temperature;
    c.vapor_pressure = pc.vapor_pressure;
    c.newton_max_iterations = int(pc.newton_max_iterations);
    c.newton_tolerance = pc.newton_tolerance;
    c.damping = pc.damping;
    return c;
}

float source_value(uint plane, uint s) { return source[plane_index(plane, s, pc.sample_count)]; }
float sunlit_shortwave(uint s) { return source_value(state_plane(kSunlit, kAbsorbedSwDirect), s); }
float shaded_shortwave(uint s) { return source_value(state_plane(kShaded, kAbsorbedSwDirect), s); }

void owner_source(uint o) {
    const int instance = owners[o].transport_instance_id;
    if (instance < 0 || uint(instance) >= uint(instance_radiance.length())) return;
    for (uint later = o + 1u; later < pc.owner_count; ++later)
        if (owners[later].transport_instance_id == instance) return;
    CompensatedSum weight = CompensatedSum(0.0, 0.0), emitted = CompensatedSum(0.0, 0.0);
    for (uint s = owner_begin(o); s < owner_end(o); ++s) {
        const float w = source_value(kLeafAreaPlane, s);
        weight = compensated_add(weight, w);
        emitted = compensated_add(emitted, turbid_sample_emission(w, owners[o].emissivity,
                                                                  source_value(kPSunPlane, s),
                                                                  sunlit_temperature[s], shaded_temperature[s]));
    }
    const float total = compensated_value(weight);
    instance_radiance[instance] = total > 0.0 ? compensated_value(emitted) / total * kInvPi : 0.0;
}

void leaf_update(uint s) {
    const OwnerRecord o = owners[owner_of_sample(s, pc.owner_count)];
    const float la = (top_longwave[s] + bottom_longwave[s]) * o.emissivity;
    absorbed_longwave[s] = la;
    if (o.is_active == 0u) {
        change[s] = 0.0;
        convergence[s] = 3u;
        return;
    }
    const TurbidLeafUpdate u = turbid_leaf_damped_update(leaf_owner(o), climate(), sunlit_temperature[s],
                                                         shaded_temperature[s], la, sunlit_shortwave(s),
                                                         shaded_shortwave(s));
    sunlit_temperature[s] = u.sunlit;
    shaded_temperature[s] = u.shaded;
    change[s] = u.change;
    convergence[s] = u.newton_converged ? 3u : 0u;
}

void put(uint leaf_class, uint quantity, uint s, float value) {
    planes[plane_index(state_plane(leaf_class, quantity), s, pc.sample_count)] = value;
}

void state_record(uint s) {
    const OwnerRecord o = owners[owner_of_sample(s, pc.owner_count)];
    const uint n = pc.sample_count;
    const float p = source_value(kPSunPlane, s);
    planes[plane_index(kPSunPlane, s, n)] = p;
    planes[plane_index(kLeafAreaPlane, s, n)] = source_value(kLeafAreaPlane, s);
    for (uint c = 0u; c < 2u; ++c)
        for (uint q = kAbsorbedSwTop; q <= kApar; ++q) put(c, q, s, source_value(state_plane(c, q), s));
    const float ts = sunlit_temperature[s], tsh = shaded_temperature[s], la = absorbed_longwave[s];
    put(kSunlit, kTemperature, s, ts);
    put(kShaded, kTemperature, s, tsh);
    put(kSunlit, kAbsorbedLwTop, s, la);
    put(kShaded, kAbsorbedLwTop, s, la);
    // Inactive samples keep zero fluxes, as on the host.
    TurbidLeafFluxes f;
    f.sensible_sunlit = 0.0;
    f.sensible_shaded = 0.0;
    f.latent_sunlit = 0.0;
    f.latent_shaded = 0.0;
    f.emitted_sunlit = 0.0;
    f.emitted_shaded = 0.0;
    if (o.is_active != 0u)
        f = turbid_leaf_fluxes(leaf_owner(o), climate(), p, ts, tsh, la, sunlit_shortwave(s), shaded_shortwave(s));
    put(kSunlit, kSensibleHeat, s, f.sensible_sunlit);
    put(kShaded, kSensibleHeat, s, f.sensible_shaded);
    put(kSunlit, kLatentHeat, s, f.latent_sunlit);
    put(kShaded, kLatentHeat, s, f.latent_shaded);
    put(kSunlit, kEmittedLongwave, s, f.emitted_sunlit);
    put(kShaded, kEmittedLongwave, s, f.emitted_shaded);
}

void status(uint s) {
    if (owners[owner_of_sample(s, pc.owner_count)].is_active == 0u) return;
    const float d = change[s];
    const bool finite = abs(d) <= 3.4028235e38;
    const bool converged = convergence[s] == 3u && pc.convergence_tolerance > d && finite;
    if (!converged) atomicAnd(all_converged, 0u);
    atomicMax(largest_change_bits, finite ? floatBitsToUint(abs(d)) : 0x7FC00000u);
}

void main() {
    const uint item = dispatch_item_index();
    if (pc.mode == 1u) {
        if (item < pc.owner_count) owner_source(item);
        return;
    }
    if (item >= pc.sample_count) return;
    if (pc.mode == 2u)
        leaf_update(item);
    else if (pc.mode == 0u)
        state_record(item);
    else if (pc.mode == 3u)
        status(item);
}
