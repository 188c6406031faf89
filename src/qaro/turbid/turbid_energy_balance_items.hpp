#pragma once
// Per-item bodies of the coupled Turbid energy balance on a device, written once
// for the CUDA kernels and their serial host twins: each owner's emitted
// longwave radiance, each sample's absorbed longwave, the damped leaf
// temperature update of each sample with its energy-balance state planes, and
// the per-sample fold of the loop's status. The leaf model is the CPU one
// (core/shared/turbid_leaf_energy_formulas.h).
#include <stddef.h>
#include <stdint.h>

#include "core/device_atomics.hpp"
#include "core/physiology/turbid_leaf_energy.hpp"
#include "core/vec.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_items.hpp"

namespace qaro::backend {

// The only argument of the per-sample solve, passed by value, 104 bytes.
struct DeviceEnergyBalanceRequest {
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint64_t source_state = 0;   // the source state's 30 planes (input)
    uint64_t owner_offsets = 0;  // owners + 1 u64 sample offsets
    uint64_t longwave = 0;       // absorbed longwave per sample
    uint64_t owners = 0;         // 40-byte owner parameter records
    float air_temperature = 0.0f;
    float vapor_pressure = 0.0f;
    uint32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;
    float damping = 0.0f;
    float convergence_tolerance = 0.0f;
    uint64_t sunlit_temperatures = 0;  // read and written
    uint64_t shaded_temperatures = 0;  // read and written
    uint64_t output_state = 0;
    uint64_t output_convergence = 0;
    uint64_t sample_change = 0;
};
static_assert(sizeof(DeviceEnergyBalanceRequest) == 104, "energy-balance request is a fixed device layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, owner_count) == 4, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, source_state) == 8, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, owner_offsets) == 16, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, longwave) == 24, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, owners) == 32, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, air_temperature) == 40, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, vapor_pressure) == 44, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, newton_max_iterations) == 48, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, newton_tolerance) == 52, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, damping) == 56, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, convergence_tolerance) == 60, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, sunlit_temperatures) == 64, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, shaded_temperatures) == 72, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, output_state) == 80, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, output_convergence) == 88, "energy-balance request layout");
static_assert(offsetof(DeviceEnergyBalanceRequest, sample_change) == 96, "energy-balance request layout");

// Arguments of the owner-source kernel, in its order (device addresses).
struct TurbidEnergySourceArgs {
    uint64_t sunlit_temperatures = 0;
    uint64_t shaded_temperatures = 0;
    uint64_t state = 0;  // the source state's planes: p_sun
    uint64_t owner_offsets = 0;
    uint64_t leaf_area = 0;  // plane 29 of the source state
    uint64_t owners = 0;
    uint32_t owner_count = 0;
    uint64_t owner_instance_ids = 0;  // i32: the instance slot each owner writes, -1 none
    uint64_t instance_source = 0;
};

// Arguments of the longwave-combine kernel, in its order.
struct TurbidLongwaveCombineArgs {
    uint64_t top = 0;
    uint64_t bottom = 0;
    uint64_t owner_offsets = 0;
    uint64_t owners = 0;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint64_t longwave = 0;
};

// Arguments of the status kernel, in its order.
struct TurbidEnergyStatusArgs {
    uint64_t change = 0;
    uint64_t convergence = 0;
    uint64_t owners = 0;
    uint64_t owner_offsets = 0;
    uint32_t sample_count = 0;
    uint32_t owner_count = 0;
    uint64_t maximum = 0;  // f32
    uint64_t all = 0;      // u32, left 1 only when every active sample converged
};

constexpr uint32_t kTurbidFieldAbsorbedSwDirect = 2;
constexpr uint32_t kTurbidFieldAbsorbedLwTop = 4;
constexpr uint32_t kTurbidFieldSensibleHeat = 11;
constexpr uint32_t kTurbidFieldLatentHeat = 12;
constexpr uint32_t kTurbidFieldEmittedLongwave = 13;
constexpr uint32_t kTurbidCarriedShortwave = 4;  // absorbed top, bottom, both faces, APAR
constexpr uint32_t kTurbidEnergyTemperature = 6;

template <typename T>
QARO_HD T* turbid_device_array(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// ---- step A: the owners' longwave sources ----

// Radiance of an instance no owner names: a grey body (eps 0.98) at the air
// temperature, 0.98 sigma T^4 / pi in double.
QARO_HD float turbid_air_longwave_radiance(float air_temperature) {
    const double t = air_temperature;
    return static_cast<float>(t * t * t * t * 5.55696693062e-8 * 0.31830987334251404);
}

// Owner o's emitted longwave radiance: its samples' leaf-area mean emission / pi
// (0 without leaf area), written to its instance slot when it has one.
QARO_HD void reduce_turbid_energy_source_item(const TurbidEnergySourceArgs& a, uint32_t o) {
    const uint64_t* offsets = turbid_device_array<const uint64_t>(a.owner_offsets);
    const float* p_sun = turbid_device_array<const float>(a.state);  // plane 0
    const float* leaf_area = turbid_device_array<const float>(a.leaf_area);
    const float* sunlit = turbid_device_array<const float>(a.sunlit_temperatures);
    const float* shaded = turbid_device_array<const float>(a.shaded_temperatures);
    const float emissivity = turbid_device_array<const turbid::TurbidEnergyBalanceOwnerParameters>(a.owners)[o].emissivity;
    double weight = 0.0, emitted = 0.0;
    for (uint64_t s = offsets[o]; s < offsets[o + 1]; ++s) {
        weight += leaf_area[s];
        emitted +=
            physiology::turbid_sample_emission<double>(leaf_area[s], emissivity, p_sun[s], sunlit[s], shaded[s]);
    }
    const int32_t slot = turbid_device_array<const int32_t>(a.owner_instance_ids)[o];
    if (slot >= 0)
        turbid_device_array<float>(a.instance_source)[slot] =
            static_cast<float>(weight > 0.0 ? emitted / weight * 0.31830987334251404 : 0.0);
}

// ---- step C: the samples' absorbed longwave ----

QARO_HD void combine_turbid_longwave_item(const TurbidLongwaveCombineArgs& a, uint32_t s) {
    const uint32_t o = turbid_owner_of_sample(turbid_device_array<const uint64_t>(a.owner_offsets), a.owner_count, s);
    const float emissivity =
        o == a.owner_count
            ? 0.0f
            : turbid_device_array<const turbid::TurbidEnergyBalanceOwnerParameters>(a.owners)[o].emissivity;
    turbid_device_array<float>(a.longwave)[s] =
        (turbid_device_array<const float>(a.top)[s] + turbid_device_array<const float>(a.bottom)[s]) * emissivity;
}

// ---- step D: one damped update of a sample ----

// The owner record's leaf coefficients as the shared leaf model takes them.
QARO_HD physiology::TurbidLeafEnergyOwner turbid_leaf_energy_owner(const turbid::TurbidEnergyBalanceOwnerParameters& o) {
    physiology::TurbidLeafEnergyOwner owner;
    owner.emissivity = o.emissivity;
    owner.sidedness = o.sidedness;
    owner.sensible_derivative = o.sensible_derivative;
    owner.latent_coefficient = o.latent_coefficient;
    owner.ground_heat = o.ground_heat;
    return owner;
}

// The microclimate, Newton limits and damping of a request (the host's or the
// device record) as the shared leaf model takes them.
template <typename Request>
QARO_HD physiology::TurbidLeafEnergyClimate turbid_leaf_energy_climate(const Request& r) {
    physiology::TurbidLeafEnergyClimate climate;
    climate.air_temperature = r.air_temperature;
    climate.vapor_pressure = r.vapor_pressure;
    climate.newton_max_iterations = static_cast<int>(r.newton_max_iterations);
    climate.newton_tolerance = r.newton_tolerance;
    climate.damping = r.damping;
    return climate;
}

// The solved and damped sample: both class temperatures, the larger class
// step, convergence, and each class's sensible, latent and emitted flux at the
// damped temperatures.
struct TurbidEnergySampleUpdate {
    float temperature[2] = {0.0f, 0.0f};  // sunlit, shaded
    float change = 0.0f;
    bool converged = true;
    float sensible[2] = {0.0f, 0.0f};
    float latent[2] = {0.0f, 0.0f};
    float emitted[2] = {0.0f, 0.0f};
};

// An inactive owner's sample keeps its temperatures and counts as converged.
QARO_HD TurbidEnergySampleUpdate turbid_energy_sample_update(const turbid::TurbidEnergyBalanceOwnerParameters& o,
                                                            const DeviceEnergyBalanceRequest& r, float p_sun,
                                                            float sunlit, float shaded, float absorbed_longwave,
                                                            float sunlit_shortwave, float shaded_shortwave) {
    TurbidEnergySampleUpdate u;
    u.temperature[0] = sunlit;
    u.temperature[1] = shaded;
    if (o.active == 0) return u;
    const physiology::TurbidLeafEnergyOwner owner = turbid_leaf_energy_owner(o);
    const physiology::TurbidLeafEnergyClimate climate = turbid_leaf_energy_climate(r);
    const physiology::TurbidLeafUpdate step = physiology::turbid_leaf_damped_update(
        owner, climate, sunlit, shaded, absorbed_longwave, sunlit_shortwave, shaded_shortwave);
    u.temperature[0] = step.sunlit;
    u.temperature[1] = step.shaded;
    u.change = step.change;
    u.converged = step.newton_converged && r.convergence_tolerance > step.change;
    const physiology::TurbidLeafFluxes f = physiology::turbid_leaf_fluxes(
        owner, climate, p_sun, step.sunlit, step.shaded, absorbed_longwave, sunlit_shortwave, shaded_shortwave);
    u.sensible[0] = f.sensible_sunlit, u.sensible[1] = f.sensible_shaded;
    u.latent[0] = f.latent_sunlit, u.latent[1] = f.latent_shaded;
    u.emitted[0] = f.emitted_sunlit, u.emitted[1] = f.emitted_shaded;
    return u;
}

// Sample s: its update from the current temperatures and absorbed longwave,
// written back to the temperatures, all 30 planes of the energy-balance state
// (the source's shortwave carried over, an, gs, ci and phi_f zero), its
// convergence word and its change.
QARO_HD void solve_turbid_energy_balance_sample(const DeviceEnergyBalanceRequest& r, uint32_t s) {
    const uint64_t n = r.sample_count;
    const float* in = turbid_device_array<const float>(r.source_state);
    float* out = turbid_device_array<float>(r.output_state);
    float* sunlit = turbid_device_array<float>(r.sunlit_temperatures);
    float* shaded = turbid_device_array<float>(r.shaded_temperatures);
    const uint32_t o = turbid_owner_of_sample(turbid_device_array<const uint64_t>(r.owner_offsets), r.owner_count, s);
    turbid::TurbidEnergyBalanceOwnerParameters inactive;
    inactive.active = 0;
    const turbid::TurbidEnergyBalanceOwnerParameters& owner =
        o == r.owner_count ? inactive : turbid_device_array<const turbid::TurbidEnergyBalanceOwnerParameters>(r.owners)[o];
    const float longwave = turbid_device_array<const float>(r.longwave)[s];
    const TurbidEnergySampleUpdate u = turbid_energy_sample_update(
        owner, r, in[kTurbidPSunPlane * n + s], sunlit[s], shaded[s], longwave, in[turbid_state_plane(0, kTurbidFieldAbsorbedSwDirect) * n + s],
        in[turbid_state_plane(1, kTurbidFieldAbsorbedSwDirect) * n + s]);
    sunlit[s] = u.temperature[0];
    shaded[s] = u.temperature[1];
    for (uint32_t k = 0; k < kTurbidStatePlaneCount; ++k) out[k * n + s] = 0.0f;
    out[kTurbidPSunPlane * n + s] = in[kTurbidPSunPlane * n + s];
    out[kTurbidLeafAreaPlane * n + s] = in[kTurbidLeafAreaPlane * n + s];
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t f = 0; f < kTurbidCarriedShortwave; ++f)
            out[turbid_state_plane(c, f) * n + s] = in[turbid_state_plane(c, f) * n + s];
        out[turbid_state_plane(c, kTurbidEnergyTemperature) * n + s] = u.temperature[c];
        out[turbid_state_plane(c, kTurbidFieldAbsorbedLwTop) * n + s] = longwave;
        out[turbid_state_plane(c, kTurbidFieldSensibleHeat) * n + s] = u.sensible[c];
        out[turbid_state_plane(c, kTurbidFieldLatentHeat) * n + s] = u.latent[c];
        out[turbid_state_plane(c, kTurbidFieldEmittedLongwave) * n + s] = u.emitted[c];
    }
    turbid_device_array<uint32_t>(r.output_convergence)[s] = u.converged ? kTurbidBothConverged : 0u;
    turbid_device_array<float>(r.sample_change)[s] = u.change;
}

// ---- the loop's status ----

// Sample s of an active owner folds its change into the maximum and clears the
// all-converged word unless both its classes converged with a finite change.
QARO_HD void reduce_turbid_energy_status_item(const TurbidEnergyStatusArgs& a, uint32_t s) {
    const uint32_t o = turbid_owner_of_sample(turbid_device_array<const uint64_t>(a.owner_offsets), a.owner_count, s);
    if (o == a.owner_count || turbid_device_array<const turbid::TurbidEnergyBalanceOwnerParameters>(a.owners)[o].active == 0)
        return;
    const float change = turbid_device_array<const float>(a.change)[s];
    atomic_max_positive(turbid_device_array<float>(a.maximum), change);
    if (turbid_device_array<const uint32_t>(a.convergence)[s] != kTurbidBothConverged || change != change)
        atomic_clear_flag(turbid_device_array<uint32_t>(a.all));
}

}  // namespace qaro::backend
