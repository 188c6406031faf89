#pragma once
// Static physiology of a Turbid domain: per sample and leaf class, Farquhar
// photosynthesis with Ball-Berry conductance at the owner's class temperature and
// the class's APAR from a radiation-stage state, plus a fluorescence yield.
// A pending interrupt is looked for every few milliseconds of iterations.
#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_state_storage.hpp"

namespace qaro::backend {

TurbidStateSoA assemble_turbid_static_physiology_state(const TurbidDomainStorage::Resident& resident,
                                                       const OwnedTurbidStaticPhysiologyRequest& request,
                                                       const OwnedTurbidState& radiation_state);

}  // namespace qaro::backend
