#pragma once
// The Turbid domain table of one scene. Every Turbid operation that changes
// domains copies the table, changes the copy and hands it to the backend's
// commit; everything else reaches a domain through `resident(domain_id)`.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/turbid_description.hpp"
#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_relations.hpp"
#include "turbid/turbid_samples.hpp"

namespace qaro::backend {

struct TurbidDomainStorage {
    // One committed domain under its domain key.
    struct Resident {
        uint64_t domain_id = 0;            // fixed for the resident's life
        OwnedTurbidDomain domain;          // the description last accepted for the key
        TurbidSamplingDebugResult sample_pool;
        uint64_t content_digest = 0;       // turbid_domain_digest of the pool's description
        uint64_t build_count = 0;
        uint64_t extension_count = 0;
        uint64_t resident_revision = 0;    // raised whenever the resident sample data change
        uint32_t requested_sample_budget = 0;

        uint64_t domain_key() const { return domain.view.domain_key; }
        const TurbidDomainDescriptor& descriptor() const { return domain.view.descriptor; }
    };

    std::unordered_map<uint64_t, Resident> residents;          // by domain key
    std::unordered_map<uint64_t, uint64_t> key_by_domain_id;   // domain id -> domain key
    TurbidSceneRelations relations;

    // The resident of a domain id; std::invalid_argument (stale handle) when the
    // table does not hold it.
    const Resident& resident(uint64_t domain_id) const;
    Resident& resident(uint64_t domain_id);

    // Drops every resident whose domain id is not listed; relations stay.
    void retain_domains(const std::vector<uint64_t>& domain_ids);
};

// Summary of one resident, in the key order of the lifecycle dictionary.
struct TurbidDomainLifecycle {
    uint64_t domain_key = 0;
    uint64_t domain_id = 0;
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t transport_revision = 0;
    uint64_t property_revision = 0;
    uint64_t illumination_revision = 0;
    uint64_t microclimate_revision = 0;
    uint64_t sampling_revision = 0;
    uint32_t requested_sample_budget = 0;
    uint32_t resident_sample_budget = 0;
    uint64_t owner_count = 0;
    uint64_t sample_count = 0;
    uint64_t build_count = 0;
    uint64_t extension_count = 0;
    uint64_t resident_revision = 0;
    std::string executor;
    bool native = false;
};

// The stale-handle error every Turbid domain lookup raises.
[[noreturn]] void throw_stale_turbid_domain_handle();

// Content digest of a description: component content, overlaps, geometry and the
// five offset tables; keys, revisions, sampling and property ids stay out.
uint64_t turbid_domain_digest(const OwnedTurbidDomain& domain);

TurbidDomainLifecycle turbid_domain_lifecycle(const TurbidDomainStorage& storage, uint64_t domain_id);

// Copies each component's property ids into the samples of its owner.
void apply_turbid_property_ids(const TurbidPlacedComponent* first, const TurbidPlacedComponent* last,
                               TurbidSamplingDebugResult& pool);

// Verifies that an extended pool kept every accepted sample of the held pool.
void check_turbid_extension_prefix(const TurbidSamplingDebugResult& held, const TurbidSamplingDebugResult& extended);

}  // namespace qaro::backend
