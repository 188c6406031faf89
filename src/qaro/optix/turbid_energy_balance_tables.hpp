#pragma once
// The host tables of one OptiX Turbid energy-balance call: per owner its
// transport medium and instance and its active list (itself, then the owners its
// component overlaps), the leaves' longwave optics per optical medium, the
// emissivity of every scene instance and the instance slot each owner's source
// is written to; and the thermal leaf run over such tables, which the joint
// solve takes too.
#include <cstdint>
#include <vector>

#include "optix/simulator.hpp"
#include "optix/turbid_buffers.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"

namespace qaro::optix {

// What the thermal resident leaf RRT of a longwave loop reads per owner and
// per optical medium.
struct ThermalLeafRunTables {
    std::vector<int32_t> owner_medium_ids;
    std::vector<int32_t> owner_instance_ids;
    std::vector<int32_t> active_offsets;  // owners + 1, from 0
    std::vector<int32_t> active_medium_ids;
    std::vector<int32_t> active_instance_ids;
    uint64_t expanded_active_count = 0;  // sum over owners of list length x samples
    std::vector<float> reflectance;       // per optical medium; back reflectance is the same
    std::vector<float> transmittance;     // per optical medium, 0
};

struct TurbidEnergyBalanceOwnerTables : ThermalLeafRunTables {
    std::vector<float> instance_emissivity;
    // Per owner: the instance its source radiance goes to, -1 when its instance
    // is outside the scene or a later owner names the same one (the later wins).
    std::vector<int32_t> source_instance_ids;
};

// The thermal resident leaf RRT over the domain's samples: one band lit by the
// sky's longwave radiance alone, leaves with the tables' optics, instances
// radiating `instance_radiance` with `instance_emissivity` (device arrays).
Simulator::TurbidLeafRRTParams thermal_leaf_run(const TurbidDomainDeviceView& domain, const ThermalLeafRunTables& t,
                                                uint32_t rays_per_sample, uint32_t max_depth,
                                                const float* sky_lw_radiance, DevicePtr instance_radiance,
                                                DevicePtr instance_emissivity);

// Throws std::invalid_argument "OptiX energy-balance overlap references an
// unknown owner" and std::overflow_error "OptiX energy-balance expanded active
// media exceeds device index" (above 2147483647 entries).
TurbidEnergyBalanceOwnerTables energy_balance_owner_tables(const backend::TurbidDomainStorage::Resident& resident,
                                                           const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                           uint64_t media, uint64_t instances);

}  // namespace qaro::optix
