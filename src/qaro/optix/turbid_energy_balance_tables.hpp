#pragma once
// The host tables of one OptiX Turbid energy-balance call: per owner its
// transport medium and instance and its active list (itself, then the owners its
// component overlaps), the leaves' longwave optics per optical medium, the
// emissivity of every scene instance and the instance slot each owner's source
// is written to.
#include <cstdint>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"

namespace qaro::optix {

struct TurbidEnergyBalanceOwnerTables {
    std::vector<int32_t> owner_medium_ids;
    std::vector<int32_t> owner_instance_ids;
    std::vector<int32_t> active_offsets;  // owners + 1, from 0
    std::vector<int32_t> active_medium_ids;
    std::vector<int32_t> active_instance_ids;
    uint64_t expanded_active_count = 0;  // sum over owners of list length x samples
    std::vector<float> reflectance;       // per optical medium; back reflectance is the same
    std::vector<float> transmittance;     // per optical medium, 0
    std::vector<float> instance_emissivity;
    // Per owner: the instance its source radiance goes to, -1 when its instance
    // is outside the scene or a later owner names the same one (the later wins).
    std::vector<int32_t> source_instance_ids;
};

// Throws std::invalid_argument "OptiX energy-balance overlap references an
// unknown owner" and std::overflow_error "OptiX energy-balance expanded active
// media exceeds device index" (above 2147483647 entries).
TurbidEnergyBalanceOwnerTables energy_balance_owner_tables(const backend::TurbidDomainStorage::Resident& resident,
                                                           const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                           uint64_t media, uint64_t instances);

}  // namespace qaro::optix
