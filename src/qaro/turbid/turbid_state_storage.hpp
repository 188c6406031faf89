#pragma once
// The Turbid state table of a scene: at most one state per resident domain, each
// with per-sample values for the domain's leaf-area samples, named by a token.
// Bindings change a copy of the table and hand it to the backend's commit.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_state_token.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::backend {

struct OwnedTurbidState {
    uint64_t domain_id = 0;
    turbid::TurbidStateToken token;  // carries the stage and workflow revision
    std::vector<uint64_t> sample_ids;  // the pool's stable sample ids, in pool order
    std::vector<float> leaf_areas;     // the pool's leaf-area weights
    std::vector<float> p_sun;
    TurbidStateFieldArrays sunlit;
    TurbidStateFieldArrays shaded;
    TurbidRadiationSpectrum spectrum;
    // 1 when the per-sample values live only in a GPU backend's buffers; such a
    // state keeps its provenance and band axis here and no values.
    uint8_t device_resident = 0;
};

struct TurbidStateStorage {
    std::unordered_map<uint64_t, OwnedTurbidState> states;  // by state id
    std::unordered_map<uint64_t, uint64_t> by_domain;       // domain id -> state id

    // The stored state the token names, re-validated against its resident domain.
    const OwnedTurbidState& resolve(const turbid::TurbidStateToken& token, const TurbidDomainStorage& domains) const;

    // Stores caller-supplied values as the domain's state. Identical values return
    // the existing token unchanged; anything else keeps the domain's state id with
    // the next state revision. The storage changes only on a normal return.
    turbid::TurbidStateToken upsert_host_state(const TurbidDomainStorage::Resident& resident, TurbidStateSoA values);

    // Device-authoritative states of the GPU radiation and energy-balance steps:
    // identity, provenance and band axis only; every call yields a new revision.
    turbid::TurbidStateToken build_device_radiation(const TurbidDomainStorage::Resident& resident,
                                                    uint64_t workflow_revision, std::vector<float> wavelengths,
                                                    std::vector<float> band_widths);
    // The domain's device static-physiology state, carrying the band axis (and
    // any spectra) of the radiation state it derives from.
    turbid::TurbidStateToken build_device_static_physiology(const TurbidDomainStorage::Resident& resident,
                                                            uint64_t workflow_revision,
                                                            const OwnedTurbidState& radiation);
    turbid::TurbidStateToken build_device_energy_balance(const TurbidDomainStorage::Resident& resident,
                                                         uint64_t workflow_revision,
                                                         const turbid::TurbidStateToken& source);

    // Erases every state (with its index entry) whose domain is gone, whose token
    // revisions differ from its resident domain, or whose stable sample ids no
    // longer follow the resident pool.
    void retain_compatible(const TurbidDomainStorage& domains);

private:
    // The state id and revision a new state of the resident's domain takes.
    std::pair<uint64_t, uint64_t> next_identity(uint64_t domain_id) const;
    turbid::TurbidStateToken install(OwnedTurbidState state);
};

// The table's state ids in ascending order.
std::vector<uint64_t> sorted_turbid_state_ids(const TurbidStateStorage& table);

// The state still describes its resident domain: identities, the six domain
// revisions, the pool's sampling revision and its stable sample ids in order.
bool turbid_state_fits_resident(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& resident);

}  // namespace qaro::backend
