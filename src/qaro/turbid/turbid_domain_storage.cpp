/*
 * Resolves domain ids, prunes and summarises the table's domains, and fingerprints their
 * descriptions and maintains their sample pools. A lookup takes two steps, from domain id to
 * domain key and from key to resident, so an entry has to enter or leave both maps together. The
 * pool functions work owner by owner: owner k holds the samples from owner_offsets[k] up to, but
 * not including, owner_offsets[k + 1]. Owners are matched by position, both with the placed
 * components and between two pools.
 */
#include "turbid/turbid_domain_storage.hpp"

#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace qaro::backend {

namespace {
// Start state of the digest; changing it changes the digests, so values made with different starts
// can't be compared.
constexpr uint64_t kDomainDigestStart = 0x14650fb0739d0383ull;

// Needs k + 2 entries that do not decrease, since the unsigned difference would wrap. With offsets
// {0, 3, 7}, run 1 has 4 entries.
uint64_t run_length(const std::vector<uint64_t>& offsets, size_t k) { return offsets[k + 1] - offsets[k]; }

// Compares bit patterns, not values: a NaN matches an identical NaN, while 0.0 and -0.0 differ.
bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Kept samples are compared on identity and geometry; weights and property ids
// may change with an extension.
bool same_kept_sample(const turbid::TurbidLeafAreaSample& a, const turbid::TurbidLeafAreaSample& b) {
    return a.sample_id == b.sample_id && same_bits(a.position, b.position, 3) && same_bits(a.normal, b.normal, 3) &&
           a.instance_id == b.instance_id && a.component_id == b.component_id && a.medium_id == b.medium_id;
}
}  // namespace

void throw_stale_turbid_domain_handle() {
    throw std::invalid_argument("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
}

// An unknown id raises the stale-handle error, whereas an id whose key has no resident makes at()
// throw std::out_of_range.
const TurbidDomainStorage::Resident& TurbidDomainStorage::resident(uint64_t domain_id) const {
    const auto found = key_by_domain_id.find(domain_id);
    if (found == key_by_domain_id.end()) throw_stale_turbid_domain_handle();
    return residents.at(found->second);
}

// Hands out the stored resident itself, so edits take effect in the table at once. Changing the
// domain key inside it would leave both maps filed under the old key.
TurbidDomainStorage::Resident& TurbidDomainStorage::resident(uint64_t domain_id) {
    const auto found = key_by_domain_id.find(domain_id);
    if (found == key_by_domain_id.end()) throw_stale_turbid_domain_handle();
    return residents.at(found->second);
}

// Ids the table doesn't hold are ignored and duplicates collapse in the set; an empty list drops
// every domain the id map knows.
void TurbidDomainStorage::retain_domains(const std::vector<uint64_t>& domain_ids) {
    const std::unordered_set<uint64_t> keep(domain_ids.begin(), domain_ids.end());
    for (auto it = key_by_domain_id.begin(); it != key_by_domain_id.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        // The resident goes first because its key is read from the map entry that the next line
        // destroys.
        residents.erase(it->second);
        it = key_by_domain_id.erase(it);
    }
}

uint64_t turbid_domain_digest(const OwnedTurbidDomain& domain) {
    TurbidFnv1a hash(kDomainDigestStart);
    // Hashes only the leading content bytes of each record, so fields behind them can change
    // without altering the digest. Component order does matter.
    for (const TurbidPlacedComponent& c : domain.components) hash.bytes(&c, kTurbidComponentContentBytes);
    hash.values(domain.overlap_offsets.data(), domain.overlap_offsets.size());
    hash.values(domain.overlap_medium_ids.data(), domain.overlap_medium_ids.size());
    hash.values(domain.vertices.data(), domain.vertices.size());
    hash.values(domain.triangles.data(), domain.triangles.size());
    for (const std::vector<uint64_t>* table :
         {&domain.component_vertex_offsets, &domain.component_triangle_offsets, &domain.component_part_offsets,
          &domain.part_vertex_offsets, &domain.part_triangle_offsets})
        hash.values(table->data(), table->size());
    return hash.digest();
}

TurbidDomainLifecycle turbid_domain_lifecycle(const TurbidDomainStorage& storage, uint64_t domain_id) {
    const TurbidDomainStorage::Resident& r = storage.resident(domain_id);
    const TurbidDomainDescriptor& d = r.descriptor();
    const TurbidSamplingDebugResult& pool = r.sample_pool;
    TurbidDomainLifecycle out;
    out.domain_key = r.domain_key();
    out.domain_id = r.domain_id;
    out.domain_revision = d.domain_revision;
    out.geometry_revision = d.geometry_revision;
    out.transport_revision = d.transport_revision;
    out.property_revision = d.property_revision;
    out.illumination_revision = d.illumination_revision;
    out.microclimate_revision = d.microclimate_revision;
    out.sampling_revision = pool.sampling_revision;
    out.requested_sample_budget = r.requested_sample_budget;
    out.resident_sample_budget = pool.config.sample_budget;
    out.owner_count = pool.owners.size();
    out.sample_count = pool.samples.size();
    out.build_count = r.build_count;
    out.extension_count = r.extension_count;
    out.resident_revision = r.resident_revision;
    out.executor = pool.identity.executor;
    out.native = pool.identity.native;
    return out;
}

// The count is checked before the first write, so a mismatch leaves the pool unchanged.
void apply_turbid_property_ids(const TurbidPlacedComponent* first, const TurbidPlacedComponent* last,
                               TurbidSamplingDebugResult& pool) {
    const size_t count = static_cast<size_t>(last - first);
    if (count != pool.owners.size()) throw std::invalid_argument("Turbid property owner count changed");
    for (size_t k = 0; k < count; ++k) {
        // With owner_offsets {0, 2, 5}, component 1 writes samples 2, 3 and 4; an owner with an
        // empty run gets no writes.
        for (uint64_t i = pool.owner_offsets[k]; i < pool.owner_offsets[k + 1]; ++i)
            std::memcpy(pool.samples[i].property_ids, first[k].property_ids, sizeof(first[k].property_ids));
    }
}

// Runs may shift as earlier owners grow, so samples are compared relative to each run's start.
// With held offsets {0, 2, 3} and extended offsets {0, 4, 6}, held sample 2 is compared with
// extended sample 4.
void check_turbid_extension_prefix(const TurbidSamplingDebugResult& held, const TurbidSamplingDebugResult& extended) {
    if (held.owners.size() != extended.owners.size())
        throw std::runtime_error("Turbid owner set changed during extension");
    for (size_t k = 0; k < held.owners.size(); ++k) {
        const uint64_t n_old = run_length(held.owner_offsets, k);
        const uint64_t n_new = run_length(extended.owner_offsets, k);
        // Must precede the loop below, which reads n_old samples from the new run and would
        // otherwise cross into the next owner's.
        if (n_new < n_old) throw std::runtime_error("Turbid accepted prefix shrank");
        const auto* old_run = held.samples.data() + held.owner_offsets[k];
        const auto* new_run = extended.samples.data() + extended.owner_offsets[k];
        for (uint64_t i = 0; i < n_old; ++i) {
            if (!same_kept_sample(old_run[i], new_run[i]))
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
        }
    }
}

}  // namespace qaro::backend
