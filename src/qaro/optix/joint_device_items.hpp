#pragma once
// The device side of the OptiX joint thermo-physiology solve: the view every
// kernel takes by value, the per-call status record, the twenty element value
// planes, and the per-element bodies of its two CUDA kernels. The bodies are
// the CPU solve's own formulas (core/physiology), so the C++ tests run them
// serially over host memory in place of the kernels.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/device_atomics.hpp"
#include "core/physiology/joint_element_step.hpp"
#include "core/physiology/joint_longwave.hpp"
#include "core/physiology/joint_thermo_physiology.hpp"
#include "core/vec.hpp"
#include "turbid/turbid_samples.hpp"

namespace qaro::optix {

// Device addresses and scalars of one solve, 264 bytes. The f32 arrays hold
// one value per element in request order.
struct JointDeviceView {
    uint64_t elements = 0;  // JointElementDescriptor per element, byte for byte
    uint64_t domain_ids = 0;
    uint64_t transport_medium_ids = 0;    // i32
    uint64_t transport_instance_ids = 0;  // i32
    uint64_t terrain_primitive_indices = 0;  // u32
    uint64_t primitive_areas = 0;            // f32 per scene primitive
    uint64_t emissivity = 0;
    uint64_t sidedness = 0;
    uint64_t sensible_derivative = 0;
    uint64_t latent_coefficient = 0;
    uint64_t ground_heat = 0;
    uint64_t absorbed_shortwave = 0;
    uint64_t apar = 0;
    uint64_t absorbed_shortwave_sunlit = 0;
    uint64_t absorbed_shortwave_shaded = 0;
    uint64_t apar_sunlit = 0;
    uint64_t apar_shaded = 0;
    uint64_t leaf_width = 0;
    uint64_t stomata_sides = 0;
    uint64_t vcmax25 = 0;
    uint64_t jmax25 = 0;
    uint64_t rd25 = 0;
    uint64_t ball_berry_slope = 0;
    uint64_t ball_berry_intercept = 0;
    uint64_t quantum_yield = 0;
    uint64_t values = 0;             // the joint values buffer: 20 planes of n f32
    uint64_t instance_radiance = 0;  // f32 per scene instance
    uint32_t element_count = 0;
    uint32_t terrain_primitive_count = 0;
    uint32_t primitive_count = 0;
    uint32_t instance_count = 0;
    float air_temperature = 298.15f;
    float co2 = 400.0f;
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;
    float pressure = 101.325f;
    float wind_speed = 1.0f;
    float damping = 0.5f;
    uint32_t zero = 0;
};
static_assert(sizeof(JointDeviceView) == 264, "the joint view is a fixed device layout");
static_assert(offsetof(JointDeviceView, primitive_areas) == 40, "joint view layout");
static_assert(offsetof(JointDeviceView, emissivity) == 48, "joint view layout");
static_assert(offsetof(JointDeviceView, apar) == 96, "joint view layout");
static_assert(offsetof(JointDeviceView, absorbed_shortwave_sunlit) == 104, "joint view layout");
static_assert(offsetof(JointDeviceView, quantum_yield) == 192, "joint view layout");
static_assert(offsetof(JointDeviceView, values) == 200, "joint view layout");
static_assert(offsetof(JointDeviceView, instance_radiance) == 208, "joint view layout");
static_assert(offsetof(JointDeviceView, element_count) == 216, "joint view layout");
static_assert(offsetof(JointDeviceView, instance_count) == 228, "joint view layout");
static_assert(offsetof(JointDeviceView, air_temperature) == 232, "joint view layout");
static_assert(offsetof(JointDeviceView, damping) == 256, "joint view layout");
static_assert(offsetof(JointDeviceView, zero) == 260, "joint view layout");

// What one solve call leaves for the host, 48 bytes: the three maxima over the
// stepped elements and whether every stepped branch converged.
struct JointStatusDevice {
    float max_temperature_change = 0.0f;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    uint32_t kernel_words[7] = {0, 0, 0, 0, 0, 0, 0};  // not read by the host
    uint32_t all_converged = 0;
    uint32_t padding = 0;
};
static_assert(sizeof(JointStatusDevice) == 48, "the joint status is a fixed device layout");
static_assert(offsetof(JointStatusDevice, max_energy_residual) == 4, "joint status layout");
static_assert(offsetof(JointStatusDevice, max_physiology_change) == 8, "joint status layout");
static_assert(offsetof(JointStatusDevice, all_converged) == 40, "joint status layout");

// The planes of the joint values buffer, plane-major (plane k of element i at k n + i).
enum JointPlane : uint32_t {
    kJointTemperature = 0,
    kJointAn,
    kJointGs,
    kJointAbsorbedLongwave,
    kJointNetRadiation,
    kJointSensibleHeat,
    kJointLatentHeat,
    kJointSunlitFraction,
    kJointTemperatureSunlit,
    kJointTemperatureShaded,
    kJointAnSunlit,
    kJointAnShaded,
    kJointGsSunlit,
    kJointGsShaded,
    kJointNetRadiationSunlit,
    kJointNetRadiationShaded,
    kJointSensibleHeatSunlit,
    kJointSensibleHeatShaded,
    kJointLatentHeatSunlit,
    kJointLatentHeatShaded,
    kJointPlaneCount
};

template <typename T>
QARO_HD T* joint_array(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

QARO_HD float* joint_plane(const JointDeviceView& v, uint32_t plane) {
    return joint_array<float>(v.values) + static_cast<uint64_t>(plane) * v.element_count;
}

QARO_HD const physiology::JointElementDescriptor& joint_descriptor(const JointDeviceView& v, uint32_t i) {
    return joint_array<const physiology::JointElementDescriptor>(v.elements)[i];
}

QARO_HD bool joint_is(const physiology::JointElementDescriptor& e, physiology::JointRepresentation r) {
    return e.representation == static_cast<uint8_t>(r);
}

// ---- publish_sources ----

// The scene's device thermal inputs that the published temperatures go into.
struct JointPublishArgs {
    JointDeviceView view;
    uint64_t primitive_temperatures = 0;
    uint64_t sunlit_temperatures = 0;
    uint64_t shaded_temperatures = 0;
    uint64_t sunlit_fractions = 0;
    uint64_t emissivities = 0;
};

QARO_HD bool joint_first_terrain(const JointDeviceView& v, uint32_t i) {
    for (uint32_t j = 0; j < i; ++j)
        if (joint_is(joint_descriptor(v, j), physiology::JointRepresentation::terrain)) return false;
    return true;
}

// Element i's current temperatures into the scene: a mesh element's radiative
// temperature at its primitive, the first terrain element's temperature at every
// terrain primitive, a Turbid element's classes, sunlit fraction, emissivity and
// emitted radiance at its transport instance.
QARO_HD void publish_joint_element(const JointPublishArgs& a, uint32_t i) {
    const JointDeviceView& v = a.view;
    const physiology::JointElementDescriptor& e = joint_descriptor(v, i);
    const float f = joint_plane(v, kJointSunlitFraction)[i];
    const float ts = joint_plane(v, kJointTemperatureSunlit)[i];
    const float th = joint_plane(v, kJointTemperatureShaded)[i];
    float* primitives = joint_array<float>(a.primitive_temperatures);
    if (joint_is(e, physiology::JointRepresentation::mesh)) {
        if (primitives != nullptr && e.local_index < v.primitive_count)
            primitives[e.local_index] = physiology::joint_radiative_temperature(f, ts, th);
    } else if (joint_is(e, physiology::JointRepresentation::terrain)) {
        if (primitives == nullptr || !joint_first_terrain(v, i)) return;
        const uint32_t* terrain = joint_array<const uint32_t>(v.terrain_primitive_indices);
        const float t = joint_plane(v, kJointTemperature)[i];
        for (uint32_t k = 0; k < v.terrain_primitive_count; ++k)
            if (terrain[k] < v.primitive_count) primitives[terrain[k]] = t;
    } else if (joint_is(e, physiology::JointRepresentation::turbid)) {
        const int32_t j = joint_array<const int32_t>(v.transport_instance_ids)[i];
        if (j < 0 || static_cast<uint32_t>(j) >= v.instance_count) return;
        const float emissivity = joint_array<const float>(v.emissivity)[i];
        const uint64_t slots[4] = {a.sunlit_temperatures, a.shaded_temperatures, a.sunlit_fractions, a.emissivities};
        const float values[4] = {ts, th, f, emissivity};
        for (int k = 0; k < 4; ++k)
            if (slots[k] != 0) joint_array<float>(slots[k])[j] = values[k];
        joint_array<float>(v.instance_radiance)[j] =
            physiology::joint_instance_radiance(physiology::joint_class_mix_fourth_power(f, ts, th), emissivity);
    }
}

// ---- solve_elements ----

// The transports' results one solve reads, and where it reports.
struct JointSolveArgs {
    JointDeviceView view;
    uint64_t eb_top = 0;     // per scene primitive
    uint64_t eb_bottom = 0;  // per scene primitive, 0 when one-sided
    uint64_t rrt_top = 0;    // per domain sample
    uint64_t rrt_bottom = 0;
    uint64_t samples = 0;        // the domain's TurbidLeafAreaSample records
    uint64_t owner_offsets = 0;  // u64 per owner + 1
    uint64_t status = 0;         // JointStatusDevice
    bool update = false;         // step the dynamic elements; clear: refresh the longwave only
};

// Total longwave a primitive received from the energy-balance transport.
QARO_HD float joint_primitive_longwave(const JointSolveArgs& a, uint32_t p) {
    const float bottom = a.eb_bottom != 0 ? joint_array<const float>(a.eb_bottom)[p] : 0.0f;
    return joint_array<const float>(a.eb_top)[p] + bottom;
}

// Element i's absorbed longwave: a mesh element at its primitive, a terrain
// element over the terrain primitives, a Turbid element over its owner's
// samples; other representations take none.
QARO_HD float joint_element_longwave(const JointSolveArgs& a, uint32_t i) {
    const JointDeviceView& v = a.view;
    const physiology::JointElementDescriptor& e = joint_descriptor(v, i);
    const float emissivity = joint_array<const float>(v.emissivity)[i];
    if (joint_is(e, physiology::JointRepresentation::mesh)) {
        return e.local_index < v.primitive_count ? emissivity * joint_primitive_longwave(a, e.local_index) : 0.0f;
    }
    if (joint_is(e, physiology::JointRepresentation::terrain)) {
        const uint32_t primitive_count = v.primitive_count;
        return physiology::joint_terrain_longwave(
            emissivity, joint_array<const uint32_t>(v.terrain_primitive_indices), v.terrain_primitive_count,
            joint_array<const float>(v.primitive_areas),
            [&](uint32_t p) { return p < primitive_count ? joint_primitive_longwave(a, p) : 0.0f; });
    }
    if (joint_is(e, physiology::JointRepresentation::turbid)) {
        const uint64_t* offsets = joint_array<const uint64_t>(a.owner_offsets);
        const turbid::TurbidLeafAreaSample* samples = joint_array<const turbid::TurbidLeafAreaSample>(a.samples);
        const float* top = joint_array<const float>(a.rrt_top);
        const float* bottom = joint_array<const float>(a.rrt_bottom);
        return physiology::joint_owner_longwave(
            emissivity, offsets[e.local_index], offsets[e.local_index + 1],
            [&](uint64_t k) { return samples[k].weight; }, [&](uint64_t k) { return top[k] + bottom[k]; });
    }
    return 0.0f;
}

// The relative change of a Farquhar branch's an or gs against its previous
// iteration, as the CPU step measures it.
QARO_HD float relative_change(float x, float previous) { return physiology::joint_relative_change(x, previous); }

// One branch step of element i: its current temperature, absorbed shortwave,
// APAR and absorbed longwave, and the branch's previous an and gs.
QARO_HD physiology::JointBranchResult solve_branch(const JointDeviceView& v, uint32_t i,
                                                   const physiology::JointElementDescriptor& e, float temperature,
                                                   float shortwave, float apar, float longwave, float previous_an,
                                                   float previous_gs) {
    const auto at = [&](uint64_t address) { return joint_array<const float>(address)[i]; };
    physiology::JointBranchInputs in;
    in.farquhar = e.mode == physiology::kJointFarquharMode;
    in.temperature = temperature;
    in.absorbed_shortwave = shortwave;
    in.absorbed_longwave = longwave;
    in.apar = apar;
    in.emissivity = at(v.emissivity);
    in.sidedness = at(v.sidedness);
    in.sensible_derivative = at(v.sensible_derivative);
    in.latent_coefficient = at(v.latent_coefficient);
    in.ground_heat = at(v.ground_heat);
    in.leaf_width = at(v.leaf_width);
    in.stomata_sides = at(v.stomata_sides);
    in.leaf.vcmax25 = at(v.vcmax25);
    in.leaf.jmax25 = at(v.jmax25);
    in.leaf.rd25 = at(v.rd25);
    in.leaf.ball_berry_slope = at(v.ball_berry_slope);
    in.leaf.ball_berry_intercept = at(v.ball_berry_intercept);
    in.air_temperature = v.air_temperature;
    in.vapor_pressure = v.vapor_pressure;
    in.co2 = v.co2;
    in.relative_humidity = v.relative_humidity;
    in.pressure = v.pressure;
    in.wind = v.wind_speed;
    in.damping = v.damping;
    float an = previous_an, gs = previous_gs;
    return physiology::joint_element_step(in, {&an, &gs});
}

QARO_HD void joint_store_branches(const JointDeviceView& v, uint32_t i, const physiology::JointBranchResult& lit,
                                  const physiology::JointBranchResult& shade) {
    struct Quantity {
        uint32_t mixed, sunlit, shaded;
        float lit, shade;
    };
    const Quantity quantities[6] = {
        {kJointTemperature, kJointTemperatureSunlit, kJointTemperatureShaded, lit.temperature, shade.temperature},
        {kJointAn, kJointAnSunlit, kJointAnShaded, lit.an, shade.an},
        {kJointGs, kJointGsSunlit, kJointGsShaded, lit.gs, shade.gs},
        {kJointNetRadiation, kJointNetRadiationSunlit, kJointNetRadiationShaded, lit.net_radiation,
         shade.net_radiation},
        {kJointSensibleHeat, kJointSensibleHeatSunlit, kJointSensibleHeatShaded, lit.sensible_heat,
         shade.sensible_heat},
        {kJointLatentHeat, kJointLatentHeatSunlit, kJointLatentHeatShaded, lit.latent_heat, shade.latent_heat},
    };
    const float f = joint_plane(v, kJointSunlitFraction)[i];
    for (const Quantity& q : quantities) {
        joint_plane(v, q.sunlit)[i] = q.lit;
        joint_plane(v, q.shaded)[i] = q.shade;
        joint_plane(v, q.mixed)[i] = physiology::joint_class_mix(f, q.lit, q.shade);
    }
}

// Element i of one solve call: its absorbed longwave and, when updating a
// dynamic element, both branch steps (the an and gs planes are each branch's
// memory), the twenty planes and its share of the status.
QARO_HD void solve_joint_element(const JointSolveArgs& a, uint32_t i) {
    const JointDeviceView& v = a.view;
    const physiology::JointElementDescriptor& e = joint_descriptor(v, i);
    const float longwave = joint_element_longwave(a, i);
    joint_plane(v, kJointAbsorbedLongwave)[i] = longwave;
    if (!a.update || e.dynamic == 0) return;
    const auto at = [&](uint64_t address) { return joint_array<const float>(address)[i]; };
    const physiology::JointBranchResult lit =
        solve_branch(v, i, e, joint_plane(v, kJointTemperatureSunlit)[i], at(v.absorbed_shortwave_sunlit),
                     at(v.apar_sunlit), longwave, joint_plane(v, kJointAnSunlit)[i], joint_plane(v, kJointGsSunlit)[i]);
    const physiology::JointBranchResult shade =
        solve_branch(v, i, e, joint_plane(v, kJointTemperatureShaded)[i], at(v.absorbed_shortwave_shaded),
                     at(v.apar_shaded), longwave, joint_plane(v, kJointAnShaded)[i], joint_plane(v, kJointGsShaded)[i]);
    joint_store_branches(v, i, lit, shade);
    JointStatusDevice* status = joint_array<JointStatusDevice>(a.status);
    const float measures[3] = {physiology::joint_larger_branch(lit.temperature_change, shade.temperature_change),
                               physiology::joint_larger_branch(lit.energy_residual, shade.energy_residual),
                               physiology::joint_larger_branch(lit.physiology_change, shade.physiology_change)};
    atomic_max_positive(&status->max_temperature_change, measures[0]);
    atomic_max_positive(&status->max_energy_residual, measures[1]);
    atomic_max_positive(&status->max_physiology_change, measures[2]);
    const bool finite = measures[0] == measures[0] && measures[1] == measures[1] && measures[2] == measures[2];
    if (!(lit.converged && shade.converged && finite)) atomic_clear_flag(&status->all_converged);
}

}  // namespace qaro::optix
