/*
 * Keeps one resident domain per key and decides how much sampling a build request needs. An
 * unknown key gets a new resident, a changed seed or content digest redraws the pool, a larger
 * budget extends it, and otherwise the held samples are reused. The sampler is passed in, so these
 * paths do not depend on a backend. Where a resident already exists, its replacement domain and
 * pool are prepared on the side and moved in at the end, so a sampler that throws leaves the held
 * ones in place.
 */
#include "turbid/turbid_domain_build.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "turbid/turbid_ids.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::backend {

namespace {

using Resident = TurbidDomainStorage::Resident;

// Returns the new domain id; a sampler failure leaves the table as it was (the
// id stays consumed).
uint64_t new_resident(TurbidDomainStorage& table, OwnedTurbidDomain domain, uint64_t digest,
                      const TurbidPoolSampler& sampler) {
    Resident r;
    r.domain_id = allocate_turbid_id(turbid_domain_id_counter);
    r.domain = std::move(domain);
    r.domain.rebind_view();
    // The sampler reads the view of the domain already stored in r, whose spans point at r's own
    // vectors.
    r.sample_pool = sampler(r.domain.view);
    r.content_digest = digest;
    r.build_count = 1;
    r.extension_count = 0;
    r.resident_revision = 1;
    r.requested_sample_budget = r.domain.view.config.sample_budget;
    // The id and key are read out before r is moved into the table, since r must not be relied on
    // afterwards.
    const uint64_t id = r.domain_id;
    const uint64_t key = r.domain_key();
    table.residents.emplace(key, std::move(r));
    table.key_by_domain_id[id] = key;
    return id;
}

// Replaces domain and pool together. The held revisions are read through a reference into r, so
// the new ones must be worked out before r.domain is overwritten.
void resample(Resident& r, OwnedTurbidDomain domain, uint64_t digest, const TurbidPoolSampler& sampler) {
    const TurbidDomainDescriptor& held = r.descriptor();
    TurbidDomainDescriptor& next = domain.view.descriptor;
    next.domain_revision = next_turbid_revision(held.domain_revision, next.domain_revision);
    // The geometry revision advances only when the content digest differs. After a change of seed
    // alone it is the larger of the two: held 4 and requested 2 stays 4.
    next.geometry_revision = digest != r.content_digest
                                 ? next_turbid_revision(held.geometry_revision, next.geometry_revision)
                                 : std::max(held.geometry_revision, next.geometry_revision);
    domain.view.sampling_revision = next_turbid_revision(r.sample_pool.sampling_revision, domain.view.sampling_revision);
    const uint64_t resident_revision = next_turbid_revision(r.resident_revision, r.resident_revision);
    domain.rebind_view();
    // The new revisions are already in the view the sampler receives. If it throws, r has not been
    // touched yet.
    TurbidSamplingDebugResult pool = sampler(domain.view);
    r.domain = std::move(domain);
    r.domain.rebind_view();
    r.sample_pool = std::move(pool);
    r.build_count += 1;
    r.content_digest = digest;
    r.resident_revision = resident_revision;
    r.requested_sample_budget = r.domain.view.config.sample_budget;
}

// Property ids lie outside the content bytes that go into the digest, so equal digests do not show
// that these match. Components are compared by position.
bool same_property_ids(const OwnedTurbidDomain& a, const OwnedTurbidDomain& b) {
    if (a.components.size() != b.components.size()) return false;
    for (size_t k = 0; k < a.components.size(); ++k)
        if (std::memcmp(a.components[k].property_ids, b.components[k].property_ids, sizeof(a.components[k].property_ids)) != 0)
            return false;
    return true;
}

// Same content and seed, budget not larger: nothing is drawn.
void update_unchanged(Resident& r, OwnedTurbidDomain domain) {
    const TurbidDomainDescriptor& held = r.descriptor();
    TurbidDomainDescriptor& next = domain.view.descriptor;
    // Saved now because the config is overwritten below. If the pool was drawn for 1000 samples
    // and 400 are asked for, the pool's config keeps 1000 and only requested_sample_budget becomes
    // 400.
    const uint32_t requested_budget = domain.view.config.sample_budget;
    // Equal content keeps the held domain and geometry revisions whatever the request says. The
    // four below take the larger value, so they cannot go backwards: held 3 with requested 5 gives
    // 5, with requested 2 gives 3.
    next.domain_revision = held.domain_revision;
    next.geometry_revision = held.geometry_revision;
    next.transport_revision = std::max(held.transport_revision, next.transport_revision);
    next.property_revision = std::max(held.property_revision, next.property_revision);
    next.illumination_revision = std::max(held.illumination_revision, next.illumination_revision);
    next.microclimate_revision = std::max(held.microclimate_revision, next.microclimate_revision);

    const TurbidSamplingConfig& pool_config = r.sample_pool.config;
    const TurbidSamplingConfig& asked = domain.view.config;
    // Starting from the pool's config keeps the budget that describes the samples actually held;
    // only the four settings below come from the request.
    TurbidSamplingConfig config = pool_config;
    config.quality = asked.quality;
    config.orientation_theta_bins = asked.orientation_theta_bins;
    config.orientation_phi_bins = asked.orientation_phi_bins;
    config.max_samples_per_leaf_cell = asked.max_samples_per_leaf_cell;
    // Quality is left out of this test, so changing it alone does not advance the sampling
    // revision.
    const bool layout_changed = asked.orientation_theta_bins != pool_config.orientation_theta_bins ||
                                asked.orientation_phi_bins != pool_config.orientation_phi_bins ||
                                asked.max_samples_per_leaf_cell != pool_config.max_samples_per_leaf_cell;
    const uint64_t sampling_revision = layout_changed
                                           ? next_turbid_revision(r.sample_pool.sampling_revision,
                                                                  domain.view.sampling_revision)
                                           : r.sample_pool.sampling_revision;
    domain.view.config = config;
    domain.view.sampling_revision = sampling_revision;
    domain.rebind_view();
    validate_turbid_domain_descriptor(domain.view.descriptor);

    // Stage every change first so a failure leaves the resident untouched.
    TurbidSamplingDebugResult pool = r.sample_pool;
    uint64_t resident_revision = r.resident_revision;
    // Changed ids are written into the copied pool without drawing again. This is the only case
    // here that advances the resident revision; a layout change moves just the sampling revision.
    if (!same_property_ids(domain, r.domain)) {
        apply_turbid_property_ids(domain.components.data(), domain.components.data() + domain.components.size(), pool);
        resident_revision = next_turbid_revision(r.resident_revision, r.resident_revision);
    }
    pool.sampling_revision = sampling_revision;
    pool.config = config;
    r.sample_pool = std::move(pool);
    r.resident_revision = resident_revision;
    r.domain = std::move(domain);
    r.domain.rebind_view();
    r.requested_sample_budget = requested_budget;
}

}  // namespace

TurbidDomainLifecycle extend_turbid_domain_samples(TurbidDomainStorage& table, uint64_t domain_id,
                                                   const TurbidSamplingConfig& config,
                                                   const TurbidPoolSampler& sampler) {
    Resident& r = table.resident(domain_id);
    validate_turbid_sampling_config(config);
    // Recorded before the early return below, so a smaller request is remembered even though the
    // pool keeps its size.
    r.requested_sample_budget = config.sample_budget;
    if (config.seed != r.domain.view.config.seed)
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    // An equal budget returns here as well: a pool drawn for 1000 samples serves requests for 1000
    // or 800 without calling the sampler.
    if (r.sample_pool.config.sample_budget >= config.sample_budget) return turbid_domain_lifecycle(table, domain_id);

    // Works on a copy of the held domain, changing only its config and sampling revision; the
    // content digest and build count stay as they are.
    OwnedTurbidDomain grown = r.domain;
    grown.view.config = config;
    grown.view.sampling_revision = next_turbid_revision(r.sample_pool.sampling_revision, r.domain.view.sampling_revision);
    const uint64_t resident_revision = next_turbid_revision(r.resident_revision, r.resident_revision);
    grown.rebind_view();
    TurbidSamplingDebugResult pool = sampler(grown.view);
    // The larger pool is checked against the held one while both exist, before either the domain
    // or the pool in r is replaced.
    check_turbid_extension_prefix(r.sample_pool, pool);
    r.domain = std::move(grown);
    r.domain.rebind_view();
    r.sample_pool = std::move(pool);
    r.extension_count += 1;
    r.resident_revision = resident_revision;
    return turbid_domain_lifecycle(table, domain_id);
}

TurbidDomainLifecycle build_turbid_domain(TurbidDomainStorage& table, const TurbidSamplingDebugRequest& request,
                                          const TurbidPoolSampler& sampler) {
    // The request is validated and copied before the table is consulted, so an invalid one changes
    // no resident.
    OwnedTurbidDomain domain = build_owned_turbid_domain(request);
    const uint64_t digest = turbid_domain_digest(domain);
    const auto found = table.residents.find(request.domain_key);
    if (found == table.residents.end()) {
        return turbid_domain_lifecycle(table, new_resident(table, std::move(domain), digest, sampler));
    }
    Resident& r = found->second;
    const uint64_t id = r.domain_id;
    // Seed and content are tested before the budget, because extending makes sense only for the
    // same content and seed. A request that changes both content and budget is therefore redrawn
    // in full.
    if (request.config.seed != r.domain.view.config.seed || digest != r.content_digest) {
        resample(r, std::move(domain), digest, sampler);
    } else if (r.sample_pool.config.sample_budget < request.config.sample_budget) {
        extend_turbid_domain_samples(table, id, request.config, sampler);
    } else {
        update_unchanged(r, std::move(domain));
    }
    return turbid_domain_lifecycle(table, id);
}

TurbidDomainLifecycle build_turbid_domain_embree(TurbidDomainStorage& table, const TurbidSamplingDebugRequest& request) {
    return build_turbid_domain(table, request, debug_turbid_samples_embree);
}

// Sorting makes the result ascending by id, independent of the order in which the map is walked.
std::vector<uint64_t> sorted_turbid_domain_ids(const TurbidDomainStorage& table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.key_by_domain_id.size());
    for (const auto& entry : table.key_by_domain_id) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace qaro::backend
