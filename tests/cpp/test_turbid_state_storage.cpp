// The Turbid state table: host upsert (idempotence, revisions, refusals that
// leave the table unchanged), resolve with its stale tokens, the device-state
// builders and the checks of pools and states against their resident domain.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "turbid/turbid_state_storage.hpp"
#include "turbid/turbid_state_validation.hpp"
#include "turbid_state_fixtures.hpp"

using namespace qaro::backend;
using namespace turbid_state_fixtures;
using qaro::turbid::TurbidStateToken;

namespace {

// Expected when the token does not match the stored state. The text below it is for a token that
// does match but whose domain is no longer resident.
constexpr const char* kStaleState =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";
constexpr const char* kStaleDomain = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives every test one resident domain and an empty state table. The resident is looked up anew on
// each call, so a test that edits it sees the edit in its next upsert.
struct StateTable : ::testing::Test {
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    // Must stay declared after domains: members are initialised in declaration order, and this
    // initialiser already inserts into that table.
    uint64_t domain_id = add_resident(domains, 42);
    const TurbidDomainStorage::Resident& resident() const { return domains.resident(domain_id); }
    size_t n() const { return resident().sample_pool.samples.size(); }
    TurbidStateToken upsert(TurbidStateSoA v) { return states.upsert_host_state(resident(), std::move(v)); }
};

// The whole observable content of a table, for "nothing changed" checks.
std::vector<TurbidStateToken> tokens_of(const TurbidStateStorage& s) {
    std::vector<TurbidStateToken> tokens;
    for (const auto& [id, state] : s.states) tokens.push_back(state.token);
    // Index entries are packed as tokens that carry just the two ids, so one vector comparison
    // covers both maps.
    for (const auto& [domain, id] : s.by_domain) tokens.push_back(TurbidStateToken{id, domain});
    return tokens;
}

}  // namespace

TEST_F(StateTable, FirstUpsertIssuesFreshIdentityFromTheResident) {
    // The id counter is shared by the whole process, so no fixed number can be expected. Drawing
    // an id first gives a lower bound that the new state must exceed.
    const uint64_t earlier = allocate_turbid_id(turbid_state_id_counter);
    const TurbidStateToken t = upsert(state_values(n()));
    EXPECT_GT(t.state_id, earlier);
    EXPECT_EQ(t.state_revision, 1u);
    EXPECT_EQ(t.domain_id, domain_id);
    EXPECT_EQ(t.stage, 0u);
    EXPECT_EQ(t.workflow_revision, 1u);
    EXPECT_EQ(t.sampling_revision, resident().sample_pool.sampling_revision);
    EXPECT_EQ(t.geometry_revision, resident().descriptor().geometry_revision);
    const OwnedTurbidState& s = states.resolve(t, domains);
    EXPECT_EQ(s.token, t);
    EXPECT_EQ(states.by_domain.at(domain_id), t.state_id);
    ASSERT_EQ(s.sample_ids.size(), n());
    // Ids and leaf areas come from the resident's pool, in pool order; the caller's values contain
    // neither. The leaf area is the sample weight, copied exactly.
    for (size_t i = 0; i < n(); ++i) {
        EXPECT_EQ(s.sample_ids[i], resident().sample_pool.samples[i].sample_id);
        EXPECT_EQ(s.leaf_areas[i], resident().sample_pool.samples[i].weight);
    }
    EXPECT_EQ(s.device_resident, 0u);
}

TEST_F(StateTable, IdenticalUpsertReturnsTheSameTokenAndDrawsNoId) {
    const TurbidStateToken first = upsert(state_values(n()));
    // Reading the counter shows more than equal tokens would: an id that was drawn and then thrown
    // away would also be noticed.
    const uint64_t counter = turbid_state_id_counter.load();
    EXPECT_EQ(upsert(state_values(n())), first);
    EXPECT_EQ(turbid_state_id_counter.load(), counter);
    EXPECT_EQ(states.states.size(), 1u);
}

// Any change keeps the state id, raises the revision by exactly one and makes
// the previous token stale.
TEST_F(StateTable, ChangedValuesReplaceTheStateUnderItsId) {
    // The spectrum entry also sets stage 1, the stage that cannot be stored without a spectrum.
    const std::vector<std::pair<const char*, std::function<void(TurbidStateSoA&)>>> changes = {
        {"one convergence flag", [](TurbidStateSoA& v) { v.shaded.converged[1] = 0; }},
        {"p_sun", [](TurbidStateSoA& v) { v.p_sun[0] = 0.25f; }},
        {"one field value", [](TurbidStateSoA& v) { v.sunlit[TurbidStateField::latent_heat][3] += 1.0f; }},
        {"stage", [](TurbidStateSoA& v) { v.stage = 2; }},
        {"workflow revision", [](TurbidStateSoA& v) { v.workflow_revision = 7; }},
        {"radiation spectrum", [this](TurbidStateSoA& v) { v.spectrum = radiation_spectrum(n(), 2); v.stage = 1; }},
    };
    TurbidStateToken previous = upsert(state_values(n()));
    for (const auto& [what, change] : changes) {
        // Each round starts from the base values, so it undoes the previous change while making
        // its own. The first upsert has revision 1 and the six changes lead to revisions 2 through
        // 7 under one id.
        TurbidStateSoA v = state_values(n());
        change(v);
        const TurbidStateToken next = upsert(v);
        EXPECT_EQ(next.state_id, previous.state_id) << what;
        EXPECT_EQ(next.state_revision, previous.state_revision + 1) << what;
        // One state is kept per id, so the token of the round before must fail as soon as the new
        // one is issued.
        EXPECT_EQ(message_of<std::exception>([&] { states.resolve(previous, domains); }), kStaleState) << what;
        EXPECT_EQ(states.resolve(next, domains).token, next) << what;
        EXPECT_EQ(states.states.size(), 1u);
        previous = next;
    }
}

TEST_F(StateTable, RefusedUpsertsLeaveTheTableUnchanged) {
    const TurbidStateToken stored = upsert(state_values(n()));
    const std::vector<TurbidStateToken> before = tokens_of(states);
    // Stage 4 is outside the accepted range, while stage 1 is a valid stage that lacks its
    // spectrum. Here NaN and infinity in p_sun get the range message; the check of a state view
    // reports a non-finite p_sun separately.
    const std::vector<std::pair<std::function<void(TurbidStateSoA&)>, const char*>> cases = {
        {[](TurbidStateSoA& v) { v.p_sun.pop_back(); }, "Turbid p_sun count mismatch"},
        {[](TurbidStateSoA& v) { v.shaded.converged.push_back(0); }, "Turbid convergence count mismatch"},
        {[](TurbidStateSoA& v) { v.sunlit[TurbidStateField::an][0] = kNaN; }, "non-finite Turbid state field: an"},
        {[](TurbidStateSoA& v) { v.shaded.converged[2] = 2; }, "Turbid convergence flag must be zero or one"},
        {[](TurbidStateSoA& v) { v.spectrum.direct_spectrum = {1.0f}; }, "partial resident Turbid radiation spectrum"},
        {[](TurbidStateSoA& v) { v.stage = 4; }, "reserved Turbid workflow stage"},
        {[](TurbidStateSoA& v) { v.workflow_revision = 0; }, "workflow revision must be non-zero"},
        {[](TurbidStateSoA& v) { v.stage = 1; }, "radiation-stage TurbidState requires spectral state"},
        {[](TurbidStateSoA& v) { v.p_sun[1] = 1.0001f; }, "p_sun must be within [0, 1]"},
        {[](TurbidStateSoA& v) { v.p_sun[1] = kNaN; }, "p_sun must be within [0, 1]"},
        {[](TurbidStateSoA& v) { v.p_sun[1] = -std::numeric_limits<float>::infinity(); }, "p_sun must be within [0, 1]"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The base values differ from the stored ones, so a case that slipped through would raise
        // the revision and show up in the token comparison.
        TurbidStateSoA v = state_values(n(), 5.0f);
        cases[i].first(v);
        EXPECT_EQ(message_of<std::exception>([&] { upsert(v); }), cases[i].second) << "case " << i;
        EXPECT_EQ(tokens_of(states), before) << "case " << i;
    }
    EXPECT_EQ(states.resolve(stored, domains).token, stored);
}

// Both ends of the range for p_sun are inclusive, and a stage 0 state needs no spectrum.
TEST_F(StateTable, SunlitFractionBoundsAndGenericStageWithoutSpectrumAreAccepted) {
    TurbidStateSoA v = state_values(n());
    v.p_sun.assign(n(), 0.0f);
    v.p_sun.back() = 1.0f;
    EXPECT_EQ(message_of<std::exception>([&] { upsert(v); }), "<no exception>");
}

TEST_F(StateTable, RevisionOverflowRefusesTheChangeAndKeepsTheState) {
    const TurbidStateToken t = upsert(state_values(n()));
    OwnedTurbidState& stored = states.states.at(t.state_id);
    // The last revision is written straight into the table, since counting up to 2^64 - 1 is not
    // practical. This makes the token t stale, so the test continues with a copy of the stored
    // token.
    stored.token.state_revision = std::numeric_limits<uint64_t>::max();
    const TurbidStateToken last = stored.token;
    try {
        upsert(state_values(n(), 9.0f));
        // Reached only when the upsert returns, which would mean the revision wrapped to 0, a
        // value that token checks refuse.
        ADD_FAILURE() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "Turbid state revision overflow");
    }
    // The refusal must come before anything is overwritten: the old token still resolves.
    EXPECT_EQ(states.resolve(last, domains).token, last);
    // Unchanged values are still recognised at the last revision.
    EXPECT_EQ(upsert(state_values(n())), last);
}

TEST_F(StateTable, ResolveRefusesEveryTokenThatDoesNotNameTheStoredState) {
    const TurbidStateToken t = upsert(state_values(n()));
    // The first five tokens are well formed but do not match the stored one, stage 3 included.
    // Domain id 0 and stage 9 are malformed, and they are reported as such because the token is
    // checked before it is looked up.
    const std::vector<std::pair<std::function<void(TurbidStateToken&)>, const char*>> cases = {
        {[](TurbidStateToken& k) { k.sampling_revision += 1; }, kStaleState},
        {[](TurbidStateToken& k) { k.sampling_revision += 1000; }, kStaleState},
        {[](TurbidStateToken& k) { k.workflow_revision += 1; }, kStaleState},
        {[](TurbidStateToken& k) { k.stage = 3; }, kStaleState},
        {[](TurbidStateToken& k) { k.state_id += 1000; }, kStaleState},
        {[](TurbidStateToken& k) { k.domain_id = 0; }, "state token domain id must be non-zero"},
        {[](TurbidStateToken& k) { k.stage = 9; }, "reserved Turbid workflow stage"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TurbidStateToken k = t;
        cases[i].first(k);
        EXPECT_EQ(message_of<std::exception>([&] { states.resolve(k, domains); }), cases[i].second) << "case " << i;
    }
    // A state whose domain left the table, or whose resident moved on.
    const TurbidDomainStorage empty;
    // The token still equals the stored state here, so the failure concerns the domain and carries
    // the other text.
    EXPECT_EQ(message_of<std::exception>([&] { states.resolve(t, empty); }), kStaleDomain);
    TurbidDomainStorage moved = domains;
    TurbidDomainStorage::Resident& r = moved.resident(domain_id);
    // Descriptor and pool are raised together so that they agree with each other; only the state,
    // built at revision 1, is left behind.
    r.domain.view.descriptor.geometry_revision = 2;
    r.sample_pool.geometry_revision = 2;
    EXPECT_EQ(message_of<std::exception>([&] { states.resolve(t, moved); }), "geometry revision mismatch");
    r.sample_pool.samples[1].sample_id += 100;
    // With the geometry revision back at 1, the shifted sample id is the only difference left, and
    // the id comparison can be reached.
    r.domain.view.descriptor.geometry_revision = r.sample_pool.geometry_revision = 1;
    EXPECT_EQ(message_of<std::exception>([&] { states.resolve(t, moved); }), "Turbid state stable sample ids do not match sample pool");
}

TEST_F(StateTable, StateOfAMovedResidentIsReplacedEvenWithEqualValues) {
    const TurbidStateToken t = upsert(state_values(n()));
    TurbidDomainStorage::Resident& r = domains.resident(domain_id);
    // Only the descriptor moves. The values sent next are identical, but the stored token no
    // longer describes this resident, so the shortcut for equal values must not apply.
    r.domain.view.descriptor.illumination_revision = 3;
    const TurbidStateToken next = upsert(state_values(n()));
    EXPECT_EQ(next.state_id, t.state_id);
    EXPECT_EQ(next.state_revision, 2u);
    // The new token takes its revisions from the resident as it is now, not from the state it
    // replaces.
    EXPECT_EQ(next.illumination_revision, 3u);
}

TEST_F(StateTable, StatesOfTwoDomainsAreIndependent) {
    // The second domain's pool holds three samples, which is why the state built for it below has
    // three values per array.
    const uint64_t other = add_resident(domains, 43, 1, 3);
    const TurbidStateToken a = upsert(state_values(n()));
    const TurbidStateToken b = states.upsert_host_state(domains.resident(other), state_values(3));
    EXPECT_NE(a.state_id, b.state_id);
    EXPECT_EQ(states.by_domain.size(), 2u);
    // Replacing the first domain's state reuses its own id and leaves the other domain's token
    // valid.
    EXPECT_EQ(upsert(state_values(n(), 2.0f)).state_id, a.state_id);
    EXPECT_EQ(states.resolve(b, domains).token, b);
    // A copy shares nothing with its source.
    TurbidStateStorage copy = states;
    // Written through the copy; the source must keep its 0.0. Domain and state tables are copied
    // and edited freely in these tests, which works only with deep copies.
    copy.states.at(b.state_id).p_sun[0] = 0.5f;
    EXPECT_EQ(states.states.at(b.state_id).p_sun[0], 0.0f);
}

TEST_F(StateTable, DeviceRadiationStatesTakeANewRevisionEveryCall) {
    // The four refusals cover no bands, a width without a wavelength, workflow revision 0 and
    // wavelengths that do not increase. They run on an empty table so that a state inserted too
    // early would be visible.
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_radiation(resident(), 1, {}, {}); }),
              "device radiation-stage TurbidState requires spectral bands");
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_radiation(resident(), 1, {}, {10.0f}); }),
              "partial resident Turbid radiation spectrum");
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_radiation(resident(), 0, {500.0f}, {10.0f}); }),
              "workflow revision must be non-zero");
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_radiation(resident(), 1, {500.0f, 500.0f}, {10.0f, 10.0f}); }),
              "Turbid radiation bands must be finite, increasing, and positive");
    EXPECT_TRUE(states.states.empty());

    // Both calls pass the same arguments, yet the second raises the revision. The state keeps no
    // host sample values that could show the result to be unchanged, so the shortcut of the host
    // upsert has no counterpart here.
    const TurbidStateToken r1 = states.build_device_radiation(resident(), 4, {500.0f, 600.0f}, {10.0f, 20.0f});
    const TurbidStateToken r2 = states.build_device_radiation(resident(), 4, {500.0f, 600.0f}, {10.0f, 20.0f});
    EXPECT_EQ(r2.state_id, r1.state_id);
    EXPECT_EQ(r2.state_revision, r1.state_revision + 1);
    EXPECT_EQ(r2.stage, 1u);
    EXPECT_EQ(r2.workflow_revision, 4u);
    const OwnedTurbidState& s = states.resolve(r2, domains);
    EXPECT_EQ(s.device_resident, 1u);
    // A device state holds no host values, but it still records the leaf areas, which are later
    // compared with the pool.
    EXPECT_TRUE(s.p_sun.empty());
    EXPECT_EQ(s.leaf_areas.size(), n());
    EXPECT_EQ(message_of<std::exception>([&] { states.resolve(r1, domains); }), kStaleState);
}

TEST_F(StateTable, DeviceEnergyBalanceTakesOverItsSourceState) {
    // A host state of stage 0 is valid in the table yet cannot be the source of an energy balance.
    const TurbidStateToken generic = upsert(state_values(n()));
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_energy_balance(resident(), 1, generic); }),
              "EnergyBalance requires a static-physiology- or radiation-stage token");
    // Replaces the generic state of the same domain, so from here on the table holds the radiation
    // state that the following calls build on.
    const TurbidStateToken radiation = states.build_device_radiation(resident(), 2, {500.0f}, {10.0f});
    TurbidStateToken stale = radiation;
    // A revision that was never issued has the right stage, so it passes the stage test and fails
    // when it is resolved.
    stale.state_revision += 1;
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_energy_balance(resident(), 1, stale); }), kStaleState);
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_energy_balance(resident(), 0, radiation); }),
              "workflow revision must be non-zero");

    // Succeeds with the same source token that was just passed with workflow revision 0, so that
    // refusal left the source in place.
    const TurbidStateToken eb = states.build_device_energy_balance(resident(), 3, radiation);
    EXPECT_EQ(eb.stage, 3u);
    EXPECT_EQ(eb.state_id, radiation.state_id);
    EXPECT_EQ(eb.state_revision, radiation.state_revision + 1);
    // The call takes no bands; the axis is carried over from the source state. The new state
    // replaces the source under the same id, which is why the radiation token goes stale below.
    EXPECT_EQ(states.resolve(eb, domains).spectrum.wavelengths, std::vector<float>{500.0f});
    EXPECT_EQ(states.resolve(eb, domains).spectrum.band_widths, std::vector<float>{10.0f});
    EXPECT_EQ(message_of<std::exception>([&] { states.resolve(radiation, domains); }), kStaleState);
    // An energy-balance source of its own stage is refused before any lookup.
    EXPECT_EQ(message_of<std::exception>([&] { states.build_device_energy_balance(resident(), 1, eb); }),
              "EnergyBalance requires a static-physiology- or radiation-stage token");
}

TEST_F(StateTable, DeviceStatesAreCheckedForProvenanceAndStage) {
    const TurbidStateToken t = states.build_device_radiation(resident(), 1, {500.0f}, {10.0f});
    // A copy of a valid device state. Each case edits its own copy and calls the check directly,
    // so states the builders would not produce can be tried.
    const OwnedTurbidState good = states.states.at(t.state_id);
    // Leaf areas are compared exactly: nextafter moves one by the smallest possible step and is
    // refused. A missing leaf area or a foreign domain id fails earlier, as an identity mismatch.
    // Stored flux values are refused at stage 1 but accepted at stage 2, and a radiation state
    // whose band axis is cleared on both sides still passes.
    const std::vector<std::pair<std::function<void(OwnedTurbidState&)>, const char*>> cases = {
        {[](OwnedTurbidState&) {}, "<no exception>"},
        {[](OwnedTurbidState& s) { s.leaf_areas.back() = std::nextafter(s.leaf_areas.back(), 1.0f); },
         "device TurbidState sample provenance mismatch"},
        {[](OwnedTurbidState& s) { s.sample_ids[0] += 1; }, "device TurbidState sample provenance mismatch"},
        {[](OwnedTurbidState& s) { s.leaf_areas.pop_back(); }, "device TurbidState/domain identity mismatch"},
        {[](OwnedTurbidState& s) { s.domain_id += 1; }, "device TurbidState/domain identity mismatch"},
        {[](OwnedTurbidState& s) { s.token.stage = 0; }, "unsupported device TurbidState workflow stage"},
        {[](OwnedTurbidState& s) { s.spectrum.diffuse_spectrum = {1.0f}; },
         "device TurbidState cannot retain host spectral samples"},
        {[](OwnedTurbidState& s) { s.spectrum.wavelengths.clear(); s.spectrum.band_widths.clear(); }, "<no exception>"},
        {[](OwnedTurbidState& s) { s.token.stage = 2; s.spectrum.diffuse_spectrum = {1.0f}; }, "<no exception>"},
        {[](OwnedTurbidState& s) { s.token.state_revision = 0; }, "state revision must be non-zero"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        OwnedTurbidState s = good;
        cases[i].first(s);
        EXPECT_EQ(message_of<std::exception>([&] { validate_turbid_state_against_domain(s, resident()); }), cases[i].second)
            << "case " << i;
    }
}

// Host states are checked value by value against the pool and the descriptor.
TEST_F(StateTable, HostStatesAreCheckedAgainstTheirResident) {
    const TurbidStateToken t = upsert(state_values(n()));
    const OwnedTurbidState good = states.states.at(t.state_id);
    // Dropping the last id and the last p_sun together keeps those two lengths equal, so the
    // mismatch surfaces in the convergence flags. Swapping two ids keeps the same set and is still
    // refused, so order counts. Wavelengths without widths are reported as a count mismatch,
    // whereas widths without wavelengths are reported as a partial spectrum.
    const std::vector<std::pair<std::function<void(OwnedTurbidState&)>, const char*>> cases = {
        {[](OwnedTurbidState&) {}, "<no exception>"},
        {[](OwnedTurbidState& s) { s.shaded[TurbidStateField::gs][1] = kNaN; }, "gs contains a non-finite value"},
        {[](OwnedTurbidState& s) { s.sunlit[TurbidStateField::an][0] = kNaN; }, "An contains a non-finite value"},
        {[](OwnedTurbidState& s) { s.sunlit[TurbidStateField::ci].pop_back(); },
         "Turbid state field count mismatch: ci"},
        {[](OwnedTurbidState& s) { s.p_sun.pop_back(); }, "p_sun buffer length mismatch"},
        {[](OwnedTurbidState& s) { s.spectrum.wavelengths = {500.0f}; }, "Turbid radiation wavelength/band-width count mismatch"},
        {[](OwnedTurbidState& s) { s.token.transport_revision = 2; }, "transport revision mismatch"},
        {[](OwnedTurbidState& s) { s.sample_ids.pop_back(); s.p_sun.pop_back(); },
         "Turbid convergence count mismatch"},
        {[](OwnedTurbidState& s) { std::swap(s.sample_ids[0], s.sample_ids[1]); },
         "Turbid state stable sample ids do not match sample pool"},
        // A host state's leaf areas are not compared with the pool.
        {[](OwnedTurbidState& s) { s.leaf_areas[0] = 9.0f; }, "<no exception>"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        OwnedTurbidState s = good;
        cases[i].first(s);
        EXPECT_EQ(message_of<std::exception>([&] { validate_turbid_state_against_domain(s, resident()); }), cases[i].second)
            << "case " << i;
    }
}

// Resolving a token also checks that the resident is consistent in itself. The token and state
// stay valid throughout; only pool or components are edited.
TEST_F(StateTable, CompatibilityNeedsPoolOwnersAndPropertiesOfTheDescriptor) {
    const TurbidStateToken t = upsert(state_values(n()));
    // Property ids are compared between sample and component, so changing either side gives the
    // same message. Swapping the two components keeps their number and contents, yet it is
    // refused, so owners must follow the component order.
    const std::vector<std::pair<std::function<void(TurbidDomainStorage::Resident&)>, const char*>> cases = {
        {[](TurbidDomainStorage::Resident& r) { r.sample_pool.domain_revision = 2; }, "domain revision mismatch"},
        {[](TurbidDomainStorage::Resident& r) { r.sample_pool.samples[3].property_ids[3] = 1; },
         "Turbid sample property ids do not match domain component"},
        {[](TurbidDomainStorage::Resident& r) { r.domain.components[1].property_ids[0] = 1; },
         "Turbid sample property ids do not match domain component"},
        {[](TurbidDomainStorage::Resident& r) {
             // A third component without an owner in the pool breaks the match between the two
             // lists.
             r.domain.components.push_back(turbid_fixtures::component(2));
             r.domain.overlap_offsets.push_back(0);
             // Growing the vectors may move their storage, so the view is rebound before anything
             // reads through it.
             r.domain.rebind_view();
         },
         "Turbid sample owners must match domain components"},
        {[](TurbidDomainStorage::Resident& r) { std::swap(r.domain.components[0], r.domain.components[1]); },
         "Turbid sample owner is incompatible with domain descriptor"},
        {[](TurbidDomainStorage::Resident& r) { r.domain.components[0].sidedness = 3; },
         "Turbid sidedness must be one or two"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case damages a copy, so the fixture's domain stays intact for the next one.
        TurbidDomainStorage copy = domains;
        cases[i].first(copy.resident(domain_id));
        EXPECT_EQ(message_of<std::exception>([&] { states.resolve(t, copy); }), cases[i].second) << "case " << i;
    }
}

namespace {

// One row of the pool table: an edit to a valid pool and the exact message expected, or "<no
// exception>".
struct PoolCase {
    std::function<void(TurbidSamplingDebugResult&)> change;
    const char* message;
};

}  // namespace

// The order of checks matters to callers because only the first fault is reported; the rows run
// from the pool as a whole through its owners and offsets to single samples.
TEST(TurbidSamplePool, ChecksInOrder) {
    // Two components with a budget of 2 give two owners and four samples, so the valid owner
    // offsets are 0, 2, 4.
    const OwnedTurbidDomain domain = turbid_fixtures::tetra_domain(2);
    using P = TurbidSamplingDebugResult;
    // Offsets {0, 4} lack an entry, {0, 1, 3} stop short of the 4 samples, and {0, 1, 4} span them
    // but split 1 and 3 instead of 2 and 2. A fully repeated owner is named before a shared medium
    // id. Position and normal are tested together axis by axis: with a NaN in position[1] and
    // normal[0], the normal is reported. A squared normal length of 1.00009 passes and 1.0002 does
    // not.
    const std::vector<PoolCase> cases = {
        {[](P&) {}, "<no exception>"},
        {[](P& p) { p.sampling_revision = 0; }, "sampling revision must be non-zero"},
        {[](P& p) { p.config.quality = 3; }, "unknown Turbid quality"},
        {[](P& p) { p.samples.clear(); }, "Turbid sample pool must contain owners and accepted samples"},
        {[](P& p) { p.config.sample_budget = 3; }, "Turbid sample count must equal the accepted budget per owner"},
        {[](P& p) { p.owners[1].medium_id = p.owners[0].medium_id; }, "duplicate Turbid sample owner medium id"},
        {[](P& p) { p.owners[1] = p.owners[0]; }, "duplicate Turbid sample owner"},
        {[](P& p) { p.owners[1].component_id = ~uint64_t{0}; }, "Turbid sample owner stable identifiers are missing"},
        {[](P& p) { p.owner_offsets = {0, 4}; }, "sample owner buffer length mismatch"},
        {[](P& p) { p.owner_offsets = {0, 1, 3}; }, "sample owner offsets must span the referenced buffer"},
        {[](P& p) { p.owner_offsets = {0, 1, 4}; }, "each Turbid owner must contain its accepted sample budget"},
        {[](P& p) { p.samples[2].sample_id = p.samples[0].sample_id; }, "duplicate or missing stable sample id"},
        {[](P& p) { p.samples[1].sample_id = ~uint64_t{0}; }, "duplicate or missing stable sample id"},
        {[](P& p) { p.samples[3].medium_id = 1; }, "Turbid sample does not match its stable owner"},
        {[](P& p) { p.samples[0].position[1] = kNaN; p.samples[0].normal[0] = kNaN; },
         "sample normal contains a non-finite value"},
        {[](P& p) { p.samples[0].position[0] = kNaN; p.samples[0].normal[0] = kNaN; },
         "sample position contains a non-finite value"},
        {[](P& p) { p.samples[0].weight = std::numeric_limits<float>::infinity(); },
         "sample leaf-area weight contains a non-finite value"},
        {[](P& p) { p.samples[0].weight = 0.0f; }, "sample leaf-area weight must be positive"},
        {[](P& p) { p.samples[1].normal[0] = 0.0f; p.samples[1].normal[2] = std::sqrt(1.00009f); }, "<no exception>"},
        {[](P& p) { p.samples[1].normal[0] = 0.0f; p.samples[1].normal[2] = std::sqrt(1.0002f); },
         "sample leaf normal must be normalized"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The pool is rebuilt for every row, because the edits change it in place.
        TurbidSamplingDebugResult pool = sample_pool(domain, 2);
        cases[i].change(pool);
        EXPECT_EQ(message_of<std::exception>([&] { validate_turbid_sample_pool(turbid_sample_pool_view(pool)); }), cases[i].message)
            << "case " << i;
    }
    TurbidSamplingDebugResult pool = sample_pool(domain, 2);
    TurbidSamplePoolView view = turbid_sample_pool_view(pool);
    // Semantics and contract revision are set on the view and have no row in the table above,
    // which edits the pool.
    view.semantics = 1;
    EXPECT_EQ(message_of<std::exception>([&] { validate_turbid_sample_pool(view); }),
              "Turbid samples must be scientific leaf-area integration points");
    // Taking the view again restores the valid semantics, so only the contract revision is wrong
    // in the last check.
    view = turbid_sample_pool_view(pool);
    view.contract_revision = 0;
    EXPECT_EQ(message_of<std::exception>([&] { validate_turbid_sample_pool(view); }), "incompatible Turbid contract revision");
}
