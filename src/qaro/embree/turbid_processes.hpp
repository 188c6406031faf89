/*
 * Declares three steps of one simulation that work on the same scene and resident domain and hand
 * state along as values. The first needs only its request, while the other two also read an
 * earlier state. A step returns a TurbidStateSoA but reads an OwnedTurbidState, so a result must
 * become an owned state before it can feed another step.
 */
#pragma once
// The Turbid process chain on the CPU scene: each step returns the value block
// of the domain's next state and changes no table.
#include "embree/embree_scene_manager.hpp"
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_energy_balance.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::embree {

backend::TurbidStateSoA execute_turbid_radiation_field(EmbreeSceneManager& scene,
                                                       const backend::TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidRadiationRequest& request);
// Reads radiation_state through a const reference, so a radiation result has to exist before this
// call.
backend::TurbidStateSoA execute_turbid_static_physiology(EmbreeSceneManager& scene,
                                                         const backend::TurbidDomainStorage::Resident& resident,
                                                         const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                         const backend::OwnedTurbidState& radiation_state);
backend::TurbidStateSoA execute_turbid_energy_balance(EmbreeSceneManager& scene,
                                                      const backend::TurbidDomainStorage::Resident& resident,
                                                      const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                      const backend::OwnedTurbidState& source);

}  // namespace qaro::embree
