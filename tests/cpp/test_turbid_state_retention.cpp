// Which states a domain commit keeps: those whose domain is still resident with
// the token's revisions and the same stable sample ids in the same order.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "turbid/turbid_state_storage.hpp"
#include "turbid_state_fixtures.hpp"

namespace {

using namespace qaro::backend;
using namespace turbid_state_fixtures;

// Two resident domains, each with a host state. The tests alter changed_domain alone, so the state
// of kept_domain is the control that must survive.
struct Retention {
    TurbidDomainStorage domains;
    TurbidStateStorage states;
    uint64_t kept_domain = 0, changed_domain = 0;

    Retention() {
        kept_domain = add_resident(domains, 11);
        changed_domain = add_resident(domains, 12);
        // States are added once both domains are resident, because an upsert takes its ids and
        // revisions from the resident.
        for (uint64_t id : {kept_domain, changed_domain}) {
            const auto& r = domains.resident(id);
            states.upsert_host_state(r, state_values(r.sample_pool.samples.size()));
        }
    }
};

TEST(TurbidStateRetention, KeepsOnlyStatesThatStillFitTheirDomain) {
    // Each entry breaks a single condition. Flipping the lowest bit of one id keeps the count
    // equal, so the ids themselves must be compared. Repeating the last sample leaves all earlier
    // ids matching, so the lengths must be compared too.
    const std::vector<std::pair<std::string, std::function<void(TurbidDomainStorage&, uint64_t, uint64_t)>>> changes = {
        {"domain removed", [](TurbidDomainStorage& d, uint64_t kept, uint64_t) { d.retain_domains({kept}); }},
        {"domain revision", [](TurbidDomainStorage& d, uint64_t, uint64_t id) {
             d.resident(id).domain.view.descriptor.domain_revision += 1;
         }},
        {"microclimate revision", [](TurbidDomainStorage& d, uint64_t, uint64_t id) {
             d.resident(id).domain.view.descriptor.microclimate_revision += 1;
         }},
        {"sampling revision", [](TurbidDomainStorage& d, uint64_t, uint64_t id) { d.resident(id).sample_pool.sampling_revision += 1; }},
        {"sample ids", [](TurbidDomainStorage& d, uint64_t, uint64_t id) { d.resident(id).sample_pool.samples[0].sample_id ^= 1; }},
        {"sample count", [](TurbidDomainStorage& d, uint64_t, uint64_t id) {
             auto& pool = d.resident(id).sample_pool;
             pool.samples.push_back(pool.samples.back());
         }},
    };
    for (const auto& [name, change] : changes) {
        Retention t;
        // The change goes into a copy, as in a commit: the states were built against the old
        // domains and are judged against the next ones.
        TurbidDomainStorage next = t.domains;
        change(next, t.kept_domain, t.changed_domain);
        t.states.retain_compatible(next);
        // A dropped state must leave both maps; an entry left in by_domain would point at an id
        // that no longer exists.
        ASSERT_EQ(t.states.states.size(), 1u) << name;
        EXPECT_EQ(t.states.by_domain.count(t.kept_domain), 1u) << name;
        EXPECT_EQ(t.states.by_domain.count(t.changed_domain), 0u) << name;
    }
}

// Doubled weights and a different orientation bin count leave ids and revisions alone, so both
// states stay.
TEST(TurbidStateRetention, IgnoresStageWorkflowAndWeights) {
    Retention t;
    TurbidDomainStorage next = t.domains;
    for (auto& sample : next.resident(t.changed_domain).sample_pool.samples) sample.weight *= 2.0f;
    next.resident(t.changed_domain).sample_pool.config.orientation_theta_bins = 16;
    t.states.retain_compatible(next);
    EXPECT_EQ(t.states.states.size(), 2u);
}

}  // namespace
