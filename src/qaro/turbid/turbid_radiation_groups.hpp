#pragma once
// Per-owner summary of a radiation-stage state: leaf area, sample support and the
// leaf-area-weighted sunlit fraction and band fluxes of both leaf classes.
#include <cstdint>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::backend {

struct TurbidRadiationGroupResult {
    uint64_t instance_id = 0;
    uint64_t component_id = 0;
    double leaf_area = 0.0;
    uint64_t support = 0;
    double p_sun = 0.0;
    std::vector<double> absorbed_sw_direct;   // per band, sunlit-branch flux
    std::vector<double> absorbed_sw_diffuse;  // per band, shaded-branch flux
};

// One group per owner of the domain's pool, in owner order.
std::vector<TurbidRadiationGroupResult> aggregate_turbid_radiation_groups(const OwnedTurbidState& state,
                                                                          const TurbidDomainStorage::Resident& domain);

}  // namespace qaro::backend
