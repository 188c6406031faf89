/*
 * Keeps Turbid states in two maps, state by id and id by domain, which must agree. A new state,
 * host-supplied or device-resident, takes one path: check the input, build a record from the
 * resident's pool and revisions, add values or a spectrum, take an identity, validate the whole
 * record, then install it. Replacing a domain's state keeps its id and raises its revision, which
 * makes tokens issued for the earlier state stale. resolve turns a token back into the stored
 * state, and retain_compatible drops states that no longer fit the domains.
 */
#include "turbid/turbid_state_storage.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/checks.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro::backend {

namespace {

using turbid::TurbidStateToken;
using turbid::TurbidWorkflowStage;

constexpr uint8_t stage_code(TurbidWorkflowStage s) { return static_cast<uint8_t>(s); }

bool same_field_arrays(const TurbidStateFieldArrays& a, const TurbidStateFieldArrays& b) {
    return a.fields == b.fields && a.converged == b.converged;
}

bool same_spectrum(const TurbidRadiationSpectrum& a, const TurbidRadiationSpectrum& b) {
    return a.wavelengths == b.wavelengths && a.band_widths == b.band_widths &&
           a.direct_spectrum == b.direct_spectrum && a.diffuse_spectrum == b.diffuse_spectrum;
}

// Exact equality of stored and offered values (a NaN anywhere makes them differ).
bool same_values(const OwnedTurbidState& s, const TurbidStateSoA& v) {
    return s.p_sun == v.p_sun && s.token.stage == v.stage && s.token.workflow_revision == v.workflow_revision &&
           same_spectrum(s.spectrum, v.spectrum) && same_field_arrays(s.sunlit, v.sunlit) &&
           same_field_arrays(s.shaded, v.shaded);
}

// A stored state that no longer fits its resident counts as different.
bool still_matches(const OwnedTurbidState& s, const TurbidDomainStorage::Resident& resident) {
    // A validation error becomes a plain false, so upsert_host_state replaces an outdated state
    // instead of failing on it.
    try {
        validate_turbid_state_against_domain(s, resident);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void require_unit_interval(const std::vector<float>& p_sun) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    for (float p : p_sun)
        if (!(p >= 0.0f && p <= 1.0f)) throw std::invalid_argument("p_sun must be within [0, 1]");
}

// A record of the resident's domain with the pool's provenance and the token's
// domain revisions; the state id and revision are chosen by the caller.
OwnedTurbidState provenance_record(const TurbidDomainStorage::Resident& resident, uint8_t stage,
                                   uint64_t workflow_revision) {
    // Ids and weights are filled in one pass over the pool, so sample_ids[i] and leaf_areas[i]
    // describe the same sample.
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    OwnedTurbidState s;
    s.domain_id = resident.domain_id;
    s.sample_ids.reserve(pool.samples.size());
    s.leaf_areas.reserve(pool.samples.size());
    for (const turbid::TurbidLeafAreaSample& sample : pool.samples) {
        s.sample_ids.push_back(sample.sample_id);
        s.leaf_areas.push_back(sample.weight);
    }
    const TurbidDomainDescriptor& d = resident.descriptor();
    TurbidStateToken& t = s.token;
    t.domain_id = resident.domain_id;
    t.stage = stage;
    t.workflow_revision = workflow_revision;
    t.domain_revision = d.domain_revision;
    t.transport_revision = d.transport_revision;
    t.geometry_revision = d.geometry_revision;
    t.property_revision = d.property_revision;
    t.illumination_revision = d.illumination_revision;
    t.microclimate_revision = d.microclimate_revision;
    t.sampling_revision = pool.sampling_revision;
    return s;
}

}  // namespace

const OwnedTurbidState& TurbidStateStorage::resolve(const TurbidStateToken& token,
                                                    const TurbidDomainStorage& domains) const {
    turbid::validate_turbid_state_token(token);
    const auto found = states.find(token.state_id);
    // The id alone is not enough, because a replaced state keeps its id: after revision 3 gives
    // way to 4, a token with revision 3 still finds the entry but fails the full comparison.
    if (found == states.end() || found->second.token != token) turbid::throw_stale_turbid_state_token();
    const OwnedTurbidState& state = found->second;
    // A token can equal the stored one while the domain has moved on, so the state is also checked
    // against the current resident. The returned reference points into the table, and a later
    // install for that domain changes what it shows.
    validate_turbid_state_against_domain(state, domains.resident(state.domain_id));
    return state;
}

std::pair<uint64_t, uint64_t> TurbidStateStorage::next_identity(uint64_t domain_id) const {
    const auto index = by_domain.find(domain_id);
    // A domain's first state gets a fresh id at revision 1; a domain whose state is at revision 4
    // gets the same id and 5. The table is not touched here, so a failure before install leaves
    // revision 4 current, though a freshly allocated id is used up.
    if (index == by_domain.end()) return {allocate_turbid_id(turbid_state_id_counter), 1};
    const uint64_t revision = states.at(index->second).token.state_revision;
    // Wrapping would give revision 0, which token validation rejects.
    if (revision == std::numeric_limits<uint64_t>::max())
        throw std::overflow_error("Turbid state revision overflow");
    return {index->second, revision + 1};
}

TurbidStateToken TurbidStateStorage::install(OwnedTurbidState state) {
    const uint64_t id = state.token.state_id;
    const uint64_t domain_id = state.domain_id;
    const auto index = by_domain.find(domain_id);
    if (index != by_domain.end()) {
        // next_identity kept the domain's id: assigning into the existing node cannot fail.
        OwnedTurbidState& slot = states.at(index->second);
        slot = std::move(state);
        return slot.token;
    }
    // A fresh id from the process-wide counter: no stored state can hold it.
    const auto slot = states.emplace(id, std::move(state)).first;
    // If the index insert throws, the state just added is removed again; otherwise it would stay
    // in the table with no entry leading to it from its domain.
    try {
        by_domain.emplace(domain_id, id);
    } catch (...) {
        states.erase(slot);
        throw;
    }
    return slot->second.token;
}

TurbidStateToken TurbidStateStorage::upsert_host_state(const TurbidDomainStorage::Resident& resident,
                                                       TurbidStateSoA values) {
    const size_t n = resident.sample_pool.samples.size();
    // The checks on the offered values come before the comparison with the stored state and before
    // any move, so bad input leaves the table as it was.
    if (values.p_sun.size() != n) throw std::invalid_argument("Turbid p_sun count mismatch");
    validate_turbid_state_field_arrays(values.sunlit, n);
    validate_turbid_state_field_arrays(values.shaded, n);
    validate_turbid_radiation_spectrum(values.spectrum, n);
    turbid::require_known_turbid_workflow_stage(values.stage);
    require_nonzero(values.workflow_revision, "workflow revision");
    if (values.stage == stage_code(TurbidWorkflowStage::radiation) && values.spectrum.wavelengths.empty())
        throw std::invalid_argument("radiation-stage TurbidState requires spectral state");
    require_unit_interval(values.p_sun);

    // Offering the same values again returns the token already issued, so its holders are not made
    // stale. The fit check is needed too: equal values under a changed domain revision must still
    // produce a new token.
    const auto index = by_domain.find(resident.domain_id);
    if (index != by_domain.end()) {
        const OwnedTurbidState& existing = states.at(index->second);
        if (still_matches(existing, resident) && same_values(existing, values)) return existing.token;
    }

    OwnedTurbidState state = provenance_record(resident, values.stage, values.workflow_revision);
    state.p_sun = std::move(values.p_sun);
    state.sunlit = std::move(values.sunlit);
    state.shaded = std::move(values.shaded);
    state.spectrum = std::move(values.spectrum);
    std::tie(state.token.state_id, state.token.state_revision) = next_identity(resident.domain_id);
    validate_turbid_state_against_domain(state, resident);
    return install(std::move(state));
}

// There is no comparison with the stored state, since the per-sample values are not held here; a
// repeat call with equal bands still raises the revision.
TurbidStateToken TurbidStateStorage::build_device_radiation(const TurbidDomainStorage::Resident& resident,
                                                            uint64_t workflow_revision, std::vector<float> wavelengths,
                                                            std::vector<float> band_widths) {
    require_nonzero(workflow_revision, "workflow revision");
    TurbidRadiationSpectrum bands;
    bands.wavelengths = std::move(wavelengths);
    bands.band_widths = std::move(band_widths);
    validate_turbid_radiation_bands(bands);
    if (bands.wavelengths.empty())
        throw std::invalid_argument("device radiation-stage TurbidState requires spectral bands");

    OwnedTurbidState state =
        provenance_record(resident, stage_code(TurbidWorkflowStage::radiation), workflow_revision);
    state.spectrum = std::move(bands);
    state.device_resident = 1;
    std::tie(state.token.state_id, state.token.state_revision) = next_identity(resident.domain_id);
    validate_turbid_state_against_domain(state, resident);
    return install(std::move(state));
}

// `radiation` may refer to an entry of this table. Once install has run for the same domain, that
// entry holds the new static-physiology state, so nothing of the radiation state can be read from
// it afterwards.
TurbidStateToken TurbidStateStorage::build_device_static_physiology(const TurbidDomainStorage::Resident& resident,
                                                                    uint64_t workflow_revision,
                                                                    const OwnedTurbidState& radiation) {
    require_nonzero(workflow_revision, "workflow revision");
    OwnedTurbidState state =
        provenance_record(resident, stage_code(TurbidWorkflowStage::static_physiology), workflow_revision);
    state.spectrum = radiation.spectrum;  // copied before `radiation` may be replaced below
    state.device_resident = 1;
    std::tie(state.token.state_id, state.token.state_revision) = next_identity(resident.domain_id);
    validate_turbid_state_against_domain(state, resident);
    return install(std::move(state));
}

TurbidStateToken TurbidStateStorage::build_device_energy_balance(const TurbidDomainStorage::Resident& resident,
                                                                 uint64_t workflow_revision,
                                                                 const TurbidStateToken& source) {
    require_nonzero(workflow_revision, "workflow revision");
    if (source.stage != stage_code(TurbidWorkflowStage::radiation) &&
        source.stage != stage_code(TurbidWorkflowStage::static_physiology))
        throw std::invalid_argument("EnergyBalance requires a static-physiology- or radiation-stage token");
    const auto found = states.find(source.state_id);
    if (found == states.end() || found->second.token != source) turbid::throw_stale_turbid_state_token();
    validate_turbid_state_against_domain(found->second, resident);

    OwnedTurbidState state =
        provenance_record(resident, stage_code(TurbidWorkflowStage::energy_balance), workflow_revision);
    // The spectrum is copied, not moved, so that a failure before install leaves the source state
    // whole. When the source is the domain's current state, install overwrites that same entry and
    // `source` turns stale.
    state.spectrum = found->second.spectrum;
    state.device_resident = 1;
    std::tie(state.token.state_id, state.token.state_revision) = next_identity(resident.domain_id);
    validate_turbid_state_against_domain(state, resident);
    return install(std::move(state));
}

std::vector<uint64_t> sorted_turbid_state_ids(const TurbidStateStorage& table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.states.size());
    // Iteration order of an unordered_map is unspecified; sorting makes the result repeatable for
    // the same set of ids.
    for (const auto& entry : table.states) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool turbid_state_fits_resident(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& resident) {
    const TurbidSamplingDebugResult& pool = resident.sample_pool;
    if (state.domain_id != state.token.domain_id || state.token.domain_id != resident.domain_id) return false;
    for (const TurbidRevisionPair& r :
         turbid_token_domain_revisions(state.token, resident.descriptor(), pool.sampling_revision))
        if (r.token_value != r.domain_value) return false;
    // Sizes are compared first because the loop below indexes both vectors up to the pool's
    // length. Order counts: ids {7, 9} do not fit a pool listing {9, 7}, since values belong to
    // samples by position.
    if (state.sample_ids.size() != pool.samples.size()) return false;
    for (size_t i = 0; i < pool.samples.size(); ++i)
        if (state.sample_ids[i] != pool.samples[i].sample_id) return false;
    return true;
}

void TurbidStateStorage::retain_compatible(const TurbidDomainStorage& domains) {
    for (auto it = states.begin(); it != states.end();) {
        const OwnedTurbidState& state = it->second;
        const auto key = domains.key_by_domain_id.find(state.domain_id);
        if (key != domains.key_by_domain_id.end() && turbid_state_fits_resident(state, domains.residents.at(key->second))) {
            ++it;
            continue;
        }
        // Must come before states.erase, which destroys the record that `state` refers to. The
        // index entry goes only if it points at this state, so an entry leading to another one
        // survives.
        const auto index = by_domain.find(state.domain_id);
        if (index != by_domain.end() && index->second == it->first) by_domain.erase(index);
        it = states.erase(it);
    }
}

}  // namespace qaro::backend
