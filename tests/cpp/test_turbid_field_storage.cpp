// The Turbid field table: resolve with its stale-field and stale-state errors,
// the prune that drops fields whose domain or state moved on, and the source
// kind names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "turbid/turbid_field_storage.hpp"
#include "turbid_state_fixtures.hpp"

using namespace qaro::backend;
using namespace turbid_state_fixtures;
using qaro::turbid::TurbidStateToken;

namespace {

// The two messages tell the failing check apart: this one comes from comparing the field token,
// the next from looking up its state.
constexpr const char* kStaleField = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.";
constexpr const char* kStaleState =
    "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";

// Two domains, each with a host state and a field built from it.
struct FieldTable : ::testing::Test {
    // Members are initialised in the order they are declared. The three tables must stay above the
    // ids and tokens, whose initialisers already write into them.
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    TurbidFieldStorage fields;
    uint64_t domain_a = add_resident(domains, 42);
    uint64_t domain_b = add_resident(domains, 43, 1, 3);
    TurbidFieldToken field_a = add_field(domain_a);
    TurbidFieldToken field_b = add_field(domain_b);

    // Puts a field record together by hand, without a build. Its token ties it to a domain and to
    // a newly stored state of that domain, which is all that resolving and pruning need here.
    TurbidFieldToken add_field(uint64_t domain_id) {
        const TurbidDomainStorage::Resident& r = domains.resident(domain_id);
        TurbidFieldToken token;
        token.field_id = allocate_turbid_id(turbid_field_id_counter);
        token.domain_id = domain_id;
        // The state holds one value per sample of the domain's pool, so its size is taken from
        // there.
        token.state_token = states.upsert_host_state(r, state_values(r.sample_pool.samples.size()));
        token.field_revision = 1;
        OwnedTurbidField field;
        field.token = token;
        field.owners = r.sample_pool.owners;
        fields.fields.emplace(token.field_id, field);
        // The table has two indexes, by field id and by domain, and both must be written.
        // surviving_fields() checks that they still agree after a prune.
        fields.by_domain[domain_id] = token.field_id;
        return token;
    }

    // Works on a copy, so the fixture's own table is left as it was. The surviving ids come back
    // in the order a, b, which lets a test compare them directly.
    std::vector<uint64_t> surviving_fields() {
        TurbidFieldStorage pruned = fields;
        prune_incompatible_turbid_fields(pruned, domains, states);
        EXPECT_EQ(pruned.fields.size(), pruned.by_domain.size());
        std::vector<uint64_t> ids;
        for (uint64_t id : {field_a.field_id, field_b.field_id}) {
            if (pruned.fields.count(id) == 0) continue;
            ids.push_back(id);
            // The domain index must still lead to the surviving field, so a prune may not leave it
            // pointing elsewhere.
            EXPECT_EQ(pruned.by_domain.at(pruned.fields.at(id).token.domain_id), id);
        }
        return ids;
    }
};

}  // namespace

TEST_F(FieldTable, ResolveReturnsTheStoredField) {
    // Addresses are compared because resolve must return the stored record itself and not a copy.
    EXPECT_EQ(&fields.resolve(field_a, domains, states), &fields.fields.at(field_a.field_id));
    EXPECT_EQ(&fields.resolve(field_b, domains, states), &fields.fields.at(field_b.field_id));
}

TEST_F(FieldTable, ResolveRefusesTokensThatNameNoStoredField) {
    // Each case spoils one entry of a valid token. State revision and sampling revision are
    // compared with the stored token and give the field's error. Stage 7 is not a usable stage and
    // fails with a message of its own.
    const std::vector<std::pair<std::function<void(TurbidFieldToken&)>, const char*>> cases = {
        {[](TurbidFieldToken& t) { t.field_revision = 0; }, kStaleField},
        {[](TurbidFieldToken& t) { t.field_id = 0; }, kStaleField},
        {[](TurbidFieldToken& t) { t.domain_id = 0; }, kStaleField},
        {[](TurbidFieldToken& t) { t.field_id += 1000; }, kStaleField},
        {[](TurbidFieldToken& t) { t.field_revision = 2; }, kStaleField},
        {[&](TurbidFieldToken& t) { t.domain_id = domain_b; }, kStaleField},
        {[](TurbidFieldToken& t) { t.state_token.state_revision += 1; }, kStaleField},
        {[](TurbidFieldToken& t) { t.state_token.sampling_revision += 1; }, kStaleField},
        // Stage and workflow revision are left to the state lookup.
        {[](TurbidFieldToken& t) { t.state_token.stage = 2; }, kStaleState},
        {[](TurbidFieldToken& t) { t.state_token.workflow_revision += 1; }, kStaleState},
        {[](TurbidFieldToken& t) { t.state_token.stage = 7; }, "reserved Turbid workflow stage"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Every case starts from a new copy, so changes do not add up.
        TurbidFieldToken t = field_a;
        cases[i].first(t);
        EXPECT_EQ(message_of<std::exception>([&] { fields.resolve(t, domains, states); }), cases[i].second) << "case " << i;
    }
}

TEST_F(FieldTable, RebuiltFieldMakesItsOldTokenStale) {
    OwnedTurbidField& stored = fields.fields.at(field_a.field_id);
    // Raising the stored revision in place stands in for a rebuild. The token issued before it
    // still says 1 and must fail, while one that says 2 resolves.
    stored.token.field_revision = 2;
    TurbidFieldToken rebuilt = field_a;
    rebuilt.field_revision = 2;
    EXPECT_EQ(message_of<std::exception>([&] { fields.resolve(field_a, domains, states); }), kStaleField);
    EXPECT_EQ(&fields.resolve(rebuilt, domains, states), &stored);
}

TEST_F(FieldTable, ReplacedStateFailsWithTheStateError) {
    const TurbidDomainStorage::Resident& r = domains.resident(domain_a);
    // The new state keeps its id but gets another revision. The given token still equals the
    // stored field token, so the field check passes and the state lookup is what refuses it.
    const TurbidStateToken replaced = states.upsert_host_state(r, state_values(r.sample_pool.samples.size(), 3.0f));
    EXPECT_EQ(message_of<std::exception>([&] { fields.resolve(field_a, domains, states); }), kStaleState);
    // A field whose stored token names the current state of another domain.
    OwnedTurbidField& stored = fields.fields.at(field_a.field_id);
    // Stored and given token are changed alike, so they match, and the state they name is current.
    // What remains wrong is that it belongs to domain_b while the field belongs to domain_a, and
    // that counts as a field error.
    stored.token.state_token = field_b.state_token;
    TurbidFieldToken crossed = field_a;
    crossed.state_token = field_b.state_token;
    EXPECT_EQ(message_of<std::exception>([&] { fields.resolve(crossed, domains, states); }), kStaleField);
    // Replacing a state keeps its id, so an id alone cannot show that a state is out of date.
    EXPECT_EQ(replaced.state_id, field_a.state_token.state_id);
}

TEST_F(FieldTable, PruneKeepsMatchingFieldsAndDropsMovedOnes) {
    using Change = std::function<void(FieldTable&)>;
    // Every change after the first touches the domain, state or token of field_a alone, so field_b
    // must survive them all. The resampled pool alters one bit of a sample id and leaves the
    // revisions as they are, so the prune has to notice the samples themselves.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"nothing changed", [](FieldTable&) {}},
        {"geometry revision moved on",
         [](FieldTable& t) {
             TurbidDomainStorage::Resident& r = t.domains.resident(t.domain_a);
             r.domain.view.descriptor.geometry_revision = 2;
             r.sample_pool.geometry_revision = 2;
         }},
        {"sampling revision moved on", [](FieldTable& t) { t.domains.resident(t.domain_a).sample_pool.sampling_revision = 5; }},
        {"pool resampled",
         [](FieldTable& t) { t.domains.resident(t.domain_a).sample_pool.samples[0].sample_id ^= 1; }},
        {"domain removed", [](FieldTable& t) { t.domains.retain_domains({t.domain_b}); }},
        {"state replaced",
         [](FieldTable& t) {
             const TurbidDomainStorage::Resident& r = t.domains.resident(t.domain_a);
             t.states.upsert_host_state(r, state_values(r.sample_pool.samples.size(), 7.0f));
         }},
        {"state missing", [](FieldTable& t) { t.states.states.erase(t.field_a.state_token.state_id); }},
        {"state token of another workflow",
         [](FieldTable& t) { t.fields.fields.at(t.field_a.field_id).token.state_token.workflow_revision = 9; }},
    };
    // The changes are destructive, so each round begins by restoring all three tables from these
    // copies.
    const TurbidDomainStorage saved_domains = domains;
    const TurbidStateStorage saved_states = states;
    const TurbidFieldStorage saved_fields = fields;
    for (size_t i = 0; i < cases.size(); ++i) {
        domains = saved_domains;
        states = saved_states;
        fields = saved_fields;
        cases[i].second(*this);
        // Counted after the change and again after the prune: dropping a field must not remove any
        // state.
        const size_t state_count = states.states.size();
        const std::vector<uint64_t> expected =
            i == 0 ? std::vector<uint64_t>{field_a.field_id, field_b.field_id} : std::vector<uint64_t>{field_b.field_id};
        EXPECT_EQ(surviving_fields(), expected) << cases[i].first;
        EXPECT_EQ(states.states.size(), state_count) << cases[i].first;
    }
}

TEST(TurbidFieldSourceKind, ExactNames) {
    EXPECT_EQ(parse_turbid_field_source_kind("source"), TurbidFieldSourceKind::source);
    EXPECT_EQ(parse_turbid_field_source_kind("direct"), TurbidFieldSourceKind::direct);
    EXPECT_EQ(parse_turbid_field_source_kind("diffuse"), TurbidFieldSourceKind::diffuse);
    // Names are matched exactly, without folding case or trimming spaces, and the refused text is
    // repeated at the end of the message.
    for (const char* bad : {"Direct", "", "sources", "diffuse "})
        EXPECT_EQ(message_of<std::exception>([&] { parse_turbid_field_source_kind(bad); }),
                  std::string("unknown Turbid field source kind: ") + bad);
}

TEST(TurbidFieldRecord, StartingValues) {
    const OwnedTurbidField f;
    EXPECT_EQ(f.topology_source, "native.host");
    EXPECT_EQ(f.fallback_probe_normal.z, 1.0f);
    EXPECT_EQ(f.observation_kind, TurbidObservationSourceKind::none);
    EXPECT_TRUE(f.cells.empty());
    const TurbidFieldCell root;
    // The largest 32-bit value marks a cell without a parent. Zero would not do, because it is the
    // index of a real cell.
    EXPECT_EQ(root.parent_index, 0xFFFFFFFFu);
    EXPECT_TRUE(root.leaf);
    // The 32 orientation bins are the same count that sizes the spectral source arrays. A weight
    // sum of 0 means that no sample has been added yet.
    EXPECT_EQ(root.bins.size(), 32u);
    EXPECT_EQ(root.bins[31].weight_sum, 0.0);
}
