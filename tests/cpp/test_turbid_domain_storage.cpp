// Turbid identifiers, revisions, the domain table and the domain digest.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "turbid_fixtures.hpp"

using namespace turbid_fixtures;

namespace {
// The top of the 64-bit range doubles as the resting value of an exhausted id counter, so the
// tests start counters right below it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The full text is compared, so lookups with an unknown, foreign or dropped id have to report the
// very same message.
const char* kStale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";
}  // namespace

TEST(TurbidIds, CountersIssueRisingIdsAndExhaustForGood) {
    // Starting one below the maximum leaves a single id to give out. The counter then rests at the
    // maximum, which is not issued as an id itself.
    std::atomic<uint64_t> counter{kMax - 1};
    EXPECT_EQ(allocate_turbid_id(counter), kMax - 1);
    // Asking twice shows that a refused call does not move the counter; if it did, the second call
    // would wrap round and start issuing low ids again.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(message_of<std::overflow_error>([&] { allocate_turbid_id(counter); }),
                  "TurbidDomain identifier space is permanently exhausted");
    EXPECT_EQ(counter.load(), kMax);
    // Zero is not a valid id, as the lookup tests below also rely on. A counter found at 0 is
    // refused and left at 0 rather than moved on to 1.
    std::atomic<uint64_t> zero{0};
    EXPECT_THROW(allocate_turbid_id(zero), std::overflow_error);
    EXPECT_EQ(zero.load(), 0u);

    // The three process-wide counters are independent and never go back.
    const uint64_t d1 = allocate_turbid_id(turbid_domain_id_counter);
    const uint64_t s1 = allocate_turbid_id(turbid_state_id_counter);
    const uint64_t d2 = allocate_turbid_id(turbid_domain_id_counter);
    EXPECT_GE(d1, 1u);
    EXPECT_GE(s1, 1u);
    // The state id drawn in between does not use up a domain id. The exact step of one holds
    // because no other thread draws domain ids while this test runs.
    EXPECT_EQ(d2, d1 + 1);
}

// Four threads draw from one counter. A lost update would hand the same id to two of them, which
// would make the set smaller than the number of draws.
TEST(TurbidIds, ConcurrentAllocationNeverRepeatsAnId) {
    std::atomic<uint64_t> counter{1};
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own vector, and the outer vector has its final size
            // before the first thread starts, so the counter is the only thing shared between
            // writers.
            for (int i = 0; i < kEach; ++i) got[t].push_back(allocate_turbid_id(counter));
        });
    for (auto& th : threads) th.join();
    std::unordered_set<uint64_t> all;
    for (const auto& ids : got) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
    // Starting at 1, after 4 * 20000 = 80000 draws the next id to issue is 80001, so no id was
    // skipped either.
    EXPECT_EQ(counter.load(), uint64_t{kThreads} * kEach + 1);
}

TEST(TurbidIds, RevisionBumpTable) {
    struct Case {
        uint64_t current, requested, expected;
    };
    // A request of 0 means the next number, 5 to 6. A request above the current revision is taken
    // as it is, 5 to 9, and one equal to it still moves on, 5 to 6. The maximum itself is a valid
    // revision, whether reached by a step or by request.
    for (const Case& c : {Case{5, 0, 6}, Case{5, 9, 9}, Case{5, 5, 6}, Case{kMax - 1, 0, kMax}, Case{1, kMax, kMax}})
        EXPECT_EQ(next_turbid_revision(c.current, c.requested), c.expected) << c.current << " " << c.requested;
    // From the maximum there is no higher number, so the step fails instead of wrapping to a lower
    // revision.
    EXPECT_EQ(message_of<std::overflow_error>([] { next_turbid_revision(kMax, 0); }), "TurbidDomain revision overflow");
}

TEST(TurbidIds, FnvStepFromTheDigestStart) {
    // The start value is the one the digest test below expects for an empty domain. Only the three
    // letters are hashed, without the terminating zero.
    TurbidFnv1a h(0x14650fb0739d0383ull);
    h.bytes("abc", 3);
    EXPECT_EQ(h.digest(), 0xe16801510db89efdull);
}

TEST(TurbidDomainStorage, LookupByIdAndStaleHandles) {
    TurbidDomainStorage storage, other;
    const uint64_t a = add_resident(storage, tetra_domain(1, 11));
    const uint64_t b = add_resident(storage, tetra_domain(2, 12));
    // This domain has the same key, 11, as the first one but sits in another storage. Its id must
    // not resolve in `storage`, so equal keys are not enough to make a handle valid.
    const uint64_t foreign = add_resident(other, tetra_domain(1, 11));
    EXPECT_EQ(storage.resident(a).domain_key(), 11u);
    EXPECT_EQ(storage.resident(b).domain.components.size(), 2u);
    const TurbidDomainStorage& read_only = storage;
    // The const and non-const lookups have to return the same object, not a copy.
    EXPECT_EQ(&read_only.resident(b), &storage.resident(b));

    for (uint64_t id : {uint64_t{0}, foreign, kMax, b + 1000})
        EXPECT_EQ(message_of([&] { read_only.resident(id); }), kStale) << id;

    // An index entry without its resident breaks the invariant: no silent result.
    TurbidDomainStorage broken = storage;
    // Residents are stored under the domain key and a second map leads from id to key. Erasing key
    // 11 leaves the id entry pointing at nothing, which is a different failure from a stale id and
    // raises a different exception.
    broken.residents.erase(11);
    EXPECT_THROW(broken.resident(a), std::out_of_range);

    // Ids that this storage does not hold are ignored in the list, and domains that are not listed
    // are dropped from both maps.
    storage.retain_domains({b, foreign});
    EXPECT_EQ(message_of([&] { storage.resident(a); }), kStale);
    EXPECT_EQ(storage.resident(b).domain_key(), 12u);
    storage.retain_domains({b});
    EXPECT_EQ(storage.residents.size(), 1u);
    storage.retain_domains({});
    EXPECT_TRUE(storage.residents.empty());
    EXPECT_TRUE(storage.key_by_domain_id.empty());
}

TEST(TurbidDomainStorage, CopiesAreIndependentAndViewsFollowTheirOwner) {
    TurbidDomainStorage storage;
    const uint64_t id = add_resident(storage, tetra_domain(2));
    storage.relations.owners.push_back({1, 2, 3, 4, 5});
    // The original is emptied right after the copy. A view in the copy that still pointed into the
    // original would then fail the pointer comparisons below.
    auto copy = std::make_unique<TurbidDomainStorage>(storage);
    storage.residents.clear();
    storage.key_by_domain_id.clear();
    storage.relations = TurbidSceneRelations{};

    const auto& r = copy->resident(id);
    const TurbidSamplingDebugRequest& v = r.domain.view;
    EXPECT_EQ(v.descriptor.components.data, r.domain.components.data());
    EXPECT_EQ(v.descriptor.components.size, 2u);
    EXPECT_EQ(v.vertices.data, r.domain.vertices.data());
    // Two tetrahedra of four vertices and four triangles each give 8 and 8, with three offsets to
    // bound the two runs.
    EXPECT_EQ(v.vertices.size, 8u);
    EXPECT_EQ(v.triangles.size, 8u);
    EXPECT_EQ(v.component_vertex_offsets.size, 3u);
    EXPECT_EQ(v.descriptor.components[1].medium_id, 501u);
    EXPECT_EQ(copy->relations.owners.size(), 1u);

    TurbidDomainStorage moved = std::move(*copy);
    // The moved-from object is destroyed before the check, so the view must lead to storage held
    // by the new owner.
    copy.reset();
    EXPECT_EQ(moved.resident(id).domain.view.descriptor.components.data,
              moved.resident(id).domain.components.data());
}

TEST(OwnedTurbidDomain, CopyMoveAndDefaultView) {
    OwnedTurbidDomain fresh;
    EXPECT_EQ(fresh.view.descriptor.contract_revision, 1u);
    EXPECT_EQ(fresh.view.config.sample_budget, 4096u);
    EXPECT_EQ(fresh.view.config.orientation_phi_bins, 8u);
    EXPECT_EQ(fresh.view.descriptor.components.size, 0u);

    auto source = std::make_unique<OwnedTurbidDomain>(tetra_domain(3, 77));
    OwnedTurbidDomain copy(*source);
    OwnedTurbidDomain assigned;
    assigned = *source;
    // Copy construction and copy assignment are both judged after their source is gone; each has
    // to point its view at its own vectors.
    source.reset();
    for (const OwnedTurbidDomain* d : {&copy, &assigned}) {
        EXPECT_EQ(d->view.domain_key, 77u);
        EXPECT_EQ(d->view.descriptor.components.data, d->components.data());
        EXPECT_EQ(d->view.descriptor.components[2].instance_id, 102u);
        EXPECT_EQ(d->view.triangles.data[11], d->triangles[11]);
    }
    OwnedTurbidDomain moved(std::move(copy));
    EXPECT_EQ(moved.view.descriptor.components.data, moved.components.data());
    EXPECT_EQ(copy.view.descriptor.components.size, 0u);  // the moved-from view no longer points anywhere
}

TEST(TurbidDomainDigest, CoversContentAndGeometryOnly) {
    const OwnedTurbidDomain base = tetra_domain(2);
    const uint64_t digest = turbid_domain_digest(base);
    // An empty domain adds nothing to the hash, so the digest is its start value.
    EXPECT_EQ(turbid_domain_digest(OwnedTurbidDomain{}), 0x14650fb0739d0383ull);

    // Applies one change to a fresh copy, points the view at the copy's vectors again and reports
    // whether the digest stayed the same. Starting from `base` each time keeps the changes from
    // adding up.
    auto same = [&](const std::function<void(OwnedTurbidDomain&)>& change) {
        OwnedTurbidDomain d = base;
        change(d);
        d.rebind_view();
        return turbid_domain_digest(d) == digest;
    };
    EXPECT_TRUE(same([](OwnedTurbidDomain& d) { d.components[1].property_ids[3] = 99; }));
    EXPECT_TRUE(same([](OwnedTurbidDomain& d) { d.view.descriptor.transport_revision = 8; }));
    EXPECT_TRUE(same([](OwnedTurbidDomain& d) { d.view.domain_key = 1234; }));
    EXPECT_TRUE(same([](OwnedTurbidDomain& d) { d.view.config.seed = 5; }));
    EXPECT_TRUE(same([](OwnedTurbidDomain& d) { d.view.sampling_revision = 3; }));
    // The smallest possible step of a float already changes the digest, so geometry is compared
    // exactly and not within a tolerance. The swaps below show that order counts too.
    EXPECT_FALSE(same([](OwnedTurbidDomain& d) { d.vertices[4] = std::nextafter(d.vertices[4], 2.0f); }));
    EXPECT_FALSE(same([](OwnedTurbidDomain& d) { std::swap(d.triangles[0], d.triangles[1]); }));
    EXPECT_FALSE(same([](OwnedTurbidDomain& d) { d.component_triangle_offsets[1] = 3; }));
    EXPECT_FALSE(same([](OwnedTurbidDomain& d) { std::swap(d.components[0], d.components[1]); }));
    EXPECT_FALSE(same([](OwnedTurbidDomain& d) { d.components[0].leaf_area_density = 2.5f; }));
}

TEST(TurbidDomainStorage, LifecycleSummary) {
    TurbidDomainStorage storage;
    const uint64_t id = add_resident(storage, tetra_domain(2, 31), 5);
    // The requested budget is set below the 5 samples per owner held in the pool, which shows that
    // the summary reports the two numbers separately.
    storage.resident(id).requested_sample_budget = 3;
    const TurbidDomainLifecycle life = turbid_domain_lifecycle(storage, id);
    EXPECT_EQ(life.domain_key, 31u);
    EXPECT_EQ(life.domain_id, id);
    EXPECT_EQ(life.requested_sample_budget, 3u);
    EXPECT_EQ(life.resident_sample_budget, 5u);
    EXPECT_EQ(life.owner_count, 2u);
    EXPECT_EQ(life.sample_count, 10u);
    EXPECT_EQ(life.build_count, 1u);
    EXPECT_EQ(life.resident_revision, 1u);
    EXPECT_EQ(life.executor, "embree.cpp.turbid_sampling");
    EXPECT_TRUE(life.native);
    EXPECT_EQ(message_of([&] { turbid_domain_lifecycle(storage, 0); }), kStale);
}

TEST(TurbidSamplePool, PropertyOnlyUpdate) {
    OwnedTurbidDomain d = tetra_domain(2);
    TurbidSamplingDebugResult pool = pool_for(d, 3);
    d.components[0].property_ids[1] = 41;
    d.components[1].property_ids[2] = 42;
    // The first owner's run is 0 to 0 and the second's 0 to 6, so all six samples belong to owner
    // 1. They must receive its 42 and none may show the 41 of owner 0.
    pool.owner_offsets = {0, 0, 6};  // an empty run is skipped
    const auto before = pool.samples;
    // One component is passed for a pool with two owners. The count is checked before anything is
    // written, as the byte comparison of the samples confirms.
    EXPECT_EQ(message_of([&] { apply_turbid_property_ids(d.components.data(), d.components.data() + 1, pool); }),
              "Turbid property owner count changed");
    EXPECT_EQ(std::memcmp(before.data(), pool.samples.data(), before.size() * sizeof(before[0])), 0);
    apply_turbid_property_ids(d.components.data(), d.components.data() + 2, pool);
    for (const auto& s : pool.samples) {
        EXPECT_EQ(s.property_ids[2], 42u);
        EXPECT_EQ(s.property_ids[1], 0u);
        EXPECT_EQ(s.position[0], before[&s - pool.samples.data()].position[0]);
    }
}

TEST(TurbidSamplePool, ExtensionPrefixRules) {
    const OwnedTurbidDomain d = tetra_domain(2);
    // Runs start at 0 and 2 here but at 0 and 4 in the larger pool, so the prefix has to be
    // compared owner by owner: the held sample 2 corresponds to sample 4 there.
    const TurbidSamplingDebugResult held = pool_for(d, 2);
    const TurbidSamplingDebugResult bigger = pool_for(d, 4);
    // pool_for numbers samples from 0 per owner, so the first two of each run agree.
    TurbidSamplingDebugResult reweighted = bigger;
    for (auto& s : reweighted.samples) {
        // Weights and property ids may differ in an extension; identity, position and normal of
        // the kept samples may not.
        s.weight *= 3.0f;
        s.property_ids[0] = 9;
    }
    EXPECT_NO_THROW(check_turbid_extension_prefix(held, reweighted));

    struct Case {
        const char* what;
        std::function<void(TurbidSamplingDebugResult&)> change;
        const char* message;
    };
    const char* kChanged = "Native Turbid extension changed an accepted sample prefix. No fallback was performed.";
    // Offsets {0, 4, 5} leave one sample for the second owner, where two are held. Indices 4 and 5
    // are that owner's two kept samples, so changes there are caught only if the offsets of both
    // pools are used.
    const std::vector<Case> cases = {
        {"owner dropped", [](auto& p) { p.owners.pop_back(); }, "Turbid owner set changed during extension"},
        {"second run shrank", [](auto& p) { p.owner_offsets = {0, 4, 5}; }, "Turbid accepted prefix shrank"},
        {"first position one ulp off",
         [](auto& p) { p.samples[0].position[0] = std::nextafter(p.samples[0].position[0], 1.0f); }, kChanged},
        {"kept normal changed in owner 1", [](auto& p) { p.samples[5].normal[2] = -1.0f; }, kChanged},
        {"sample id changed", [](auto& p) { p.samples[4].sample_id ^= 1; }, kChanged},
        {"medium changed", [](auto& p) { p.samples[1].medium_id = 1; }, kChanged},
    };
    for (const Case& c : cases) {
        TurbidSamplingDebugResult extended = bigger;
        c.change(extended);
        EXPECT_EQ(message_of<std::runtime_error>([&] { check_turbid_extension_prefix(held, extended); }), c.message)
            << c.what;
    }
    // A change beyond the kept prefix is an ordinary new sample.
    TurbidSamplingDebugResult extended = bigger;
    // Index 3 is the fourth sample of owner 0, past the two that are held.
    extended.samples[3].position[1] = 0.7f;
    EXPECT_NO_THROW(check_turbid_extension_prefix(held, extended));
}
