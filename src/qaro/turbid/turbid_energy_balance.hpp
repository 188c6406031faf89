#pragma once
// The leaf energy balance of a Turbid domain: per sample and leaf class, the
// temperature at which absorbed shortwave and longwave balance emission,
// sensible, latent and ground heat; and the state block assembled from it.
#include <cstdint>
#include <vector>

#include "core/physiology/turbid_leaf_energy.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_energy_balance_items.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::backend {

struct TurbidEnergyBalanceBranchFluxes {
    float sunlit_shortwave = 0.0f;
    float shaded_shortwave = 0.0f;
};

struct TurbidEnergyBalanceSampleResult {
    float temperature_sunlit = 0.0f;
    float temperature_shaded = 0.0f;
    float absorbed_longwave = 0.0f;  // eps x (top + bottom longwave irradiance)
    float net_radiation = 0.0f;
    float sensible_heat = 0.0f;
    float latent_heat = 0.0f;
    float emitted_longwave = 0.0f;
    float sensible_heat_sunlit = 0.0f, sensible_heat_shaded = 0.0f;
    float latent_heat_sunlit = 0.0f, latent_heat_shaded = 0.0f;
    float emitted_longwave_sunlit = 0.0f, emitted_longwave_shaded = 0.0f;
    uint8_t converged = 0;
};

// Newton solve of one leaf class from `temperature` with its absorbed longwave
// and shortwave held fixed.
struct TurbidLeafTemperature {
    float temperature = 0.0f;
    bool converged = false;
};
TurbidLeafTemperature solve_turbid_leaf_temperature(const OwnedTurbidEnergyBalanceRequest& request,
                                                    const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                                    float temperature, float absorbed_longwave, float shortwave);

// Class fluxes at the given temperatures, stored with their p-weighted mixtures.
void turbid_energy_balance_fluxes(const OwnedTurbidEnergyBalanceRequest& request,
                                  const turbid::TurbidEnergyBalanceOwnerParameters& owner, float p_sun,
                                  const TurbidEnergyBalanceBranchFluxes& shortwave,
                                  TurbidEnergyBalanceSampleResult& result);

TurbidStateSoA assemble_turbid_energy_balance_state(const TurbidDomainStorage::Resident& resident,
                                                    const OwnedTurbidEnergyBalanceRequest& request,
                                                    const OwnedTurbidState& source,
                                                    const std::vector<TurbidEnergyBalanceBranchFluxes>& branch_fluxes,
                                                    const std::vector<TurbidEnergyBalanceSampleResult>& sample_results);

}  // namespace qaro::backend
