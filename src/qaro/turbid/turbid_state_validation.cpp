/*
 * Checks a leaf-area sample pool and decides whether a Turbid state still fits the resident domain
 * it is paired with. The entry point splits on where the state's values live: a device state is
 * checked by its ids, counts, stage and sample provenance, while a host state is turned into
 * per-sample records and passed through the full compatibility check. That check runs from the
 * outside in: descriptor, pool, owners against components, state values, tokens, and last the
 * sample ids by position. Later steps index arrays whose counts earlier steps have settled, so the
 * order matters. Nothing is modified, and the first failure throws.
 */
#include "turbid/turbid_state_validation.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/checks.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_domain_checks.hpp"
#include "turbid/turbid_sampling_config.hpp"

namespace qaro::backend {

namespace {

using turbid::TurbidLeafAreaSample;
using turbid::TurbidSampleOwner;
using turbid::TurbidStateToken;
using turbid::TurbidWorkflowStage;

// All bits set marks an absent id, so 0 passes the checks here as an ordinary id.
constexpr uint64_t kMissingId = ~uint64_t{0};

// Being noreturn, it can end a switch case or a guard without a break or return after it.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// The bound is the largest finite float. Infinity exceeds it and a NaN comparison is false, so
// both are rejected by the one test.
bool finite(float v) { return std::fabs(v) <= 3.4028235e38f; }

// Compares owner k with the owners before it, so calling it for k = 0, 1, 2 and so on covers each
// pair once. The cost grows with the square of the owner count. Owners may share an instance if
// their components differ, but a medium id may occur only once in the pool.
void require_owner_ids(const TurbidSampleOwner* owners, size_t k) {
    const TurbidSampleOwner& o = owners[k];
    if (o.instance_id == kMissingId || o.component_id == kMissingId || o.medium_id == kMissingId)
        fail("Turbid sample owner stable identifiers are missing");
    for (size_t j = 0; j < k; ++j) {
        if (owners[j].instance_id == o.instance_id && owners[j].component_id == o.component_id)
            fail("duplicate Turbid sample owner");
        if (owners[j].medium_id == o.medium_id) fail("duplicate Turbid sample owner medium id");
    }
}

void require_sample_geometry(const TurbidLeafAreaSample& s) {
    for (int a = 0; a < 3; ++a) {
        if (!finite(s.position[a])) fail("sample position contains a non-finite value");
        if (!finite(s.normal[a])) fail("sample normal contains a non-finite value");
    }
    if (!finite(s.weight)) fail("sample leaf-area weight contains a non-finite value");
    // Written as a negated comparison so that NaN would fail as well; zero is refused too.
    if (!(s.weight > 0.0f)) fail("sample leaf-area weight must be positive");
    const float length2 = s.normal[0] * s.normal[0] + s.normal[1] * s.normal[1] + s.normal[2] * s.normal[2];
    // The tolerance applies to the squared length, which is about twice as strict on the length
    // itself: a length of 1.00004 squares to about 1.00008 and passes, while 1.0001 squares to
    // about 1.0002 and fails.
    if (!(std::fabs(length2 - 1.0f) <= 1e-4f)) fail("sample leaf normal must be normalized");
}

// Compares all twelve token fields one at a time instead of using operator==, so the error can
// name the field that differs. The order decides which name is reported when several differ.
void require_same_token(const TurbidStateToken& a, const TurbidStateToken& b) {
    require_equal(a.state_id, b.state_id, "state token id");
    require_equal(a.domain_id, b.domain_id, "state token domain id");
    require_equal(a.stage, b.stage, "Turbid workflow stage");
    require_equal(a.workflow_revision, b.workflow_revision, "workflow revision");
    require_equal(a.domain_revision, b.domain_revision, "domain revision");
    require_equal(a.geometry_revision, b.geometry_revision, "geometry revision");
    require_equal(a.transport_revision, b.transport_revision, "transport revision");
    require_equal(a.property_revision, b.property_revision, "property revision");
    require_equal(a.illumination_revision, b.illumination_revision, "illumination revision");
    require_equal(a.microclimate_revision, b.microclimate_revision, "microclimate revision");
    require_equal(a.sampling_revision, b.sampling_revision, "sampling revision");
    require_equal(a.state_revision, b.state_revision, "state revision");
}

// Pool owner k against descriptor component k, then its samples' property ids.
void require_owner_matches_component(const TurbidSamplePoolView& pool, const TurbidPlacedComponent& c, size_t k) {
    const TurbidSampleOwner& o = pool.owners[k];
    if (o.instance_id != c.instance_id || o.component_id != c.component_id || o.medium_id != c.medium_id)
        fail("Turbid sample owner is incompatible with domain descriptor");
    // Reads offsets k and k + 1, so the pool must have passed validate_turbid_sample_pool first.
    // Property ids are compared byte for byte and in order; the same ids in another order count as
    // a mismatch.
    for (uint64_t i = pool.owner_offsets[k]; i < pool.owner_offsets[k + 1]; ++i)
        if (std::memcmp(pool.samples[i].property_ids, c.property_ids, sizeof(c.property_ids)) != 0)
            fail("Turbid sample property ids do not match domain component");
}

void validate_device_state(const OwnedTurbidState& x, const TurbidDomainStorage::Resident& r) {
    turbid::validate_turbid_state_token(x.token);
    const auto& samples = r.sample_pool.samples;
    const size_t n = x.sample_ids.size();
    // Settles that sample ids, leaf areas and pool samples have one common length, which the index
    // loop at the end depends on.
    if (r.domain_id != x.domain_id || x.domain_id != x.token.domain_id || n != samples.size() ||
        n != x.leaf_areas.size())
        fail("device TurbidState/domain identity mismatch");
    switch (static_cast<TurbidWorkflowStage>(x.token.stage)) {
        case TurbidWorkflowStage::generic:
            fail("unsupported device TurbidState workflow stage");
        case TurbidWorkflowStage::radiation:
            // Only the band axis is checked here, because the branch fluxes of a device state must
            // not be held in the host vectors; both have to be empty.
            validate_turbid_radiation_bands(x.spectrum);
            if (!x.spectrum.direct_spectrum.empty() || !x.spectrum.diffuse_spectrum.empty())
                fail("device TurbidState cannot retain host spectral samples");
            break;
        default:
            break;
    }
    // Ids and areas must match the pool position by position. Areas are compared exactly, without
    // a tolerance, so they must be unaltered copies of the sample weights; the negated equality
    // also rejects NaN.
    for (size_t i = 0; i < n; ++i)
        if (x.sample_ids[i] != samples[i].sample_id || !(x.leaf_areas[i] == samples[i].weight))
            fail("device TurbidState sample provenance mismatch");
}

// Records need every array of the class at the state's sample count.
std::vector<TurbidStateSampleRecord> host_records(const TurbidStateFieldArrays& arrays, size_t n) {
    // All counts are settled before the records are assembled, because the assembly is told to
    // take n entries from the arrays.
    if (arrays.converged.size() != n) fail("Turbid convergence count mismatch");
    for (size_t f = 0; f < kTurbidStateFieldCount; ++f)
        if (arrays.fields[f].size() != n)
            throw std::invalid_argument(std::string("Turbid state field count mismatch: ") +
                                        turbid_state_field_name(static_cast<TurbidStateField>(f)));
    return turbid_state_sample_records(arrays, n);
}

void validate_host_state(const OwnedTurbidState& x, const TurbidDomainStorage::Resident& r) {
    const size_t n = x.sample_ids.size();
    const std::vector<TurbidStateSampleRecord> sunlit = host_records(x.sunlit, n);
    const std::vector<TurbidStateSampleRecord> shaded = host_records(x.shaded, n);
    validate_turbid_radiation_spectrum(x.spectrum, n);
    // The view holds bare pointers into x and into the two local record vectors, so those vectors
    // must stay alive until the compatibility check returns.
    TurbidStateView view;
    view.token = x.token;
    view.sample_ids = x.sample_ids.data();
    view.sample_id_count = n;
    view.p_sun = x.p_sun.data();
    view.p_sun_count = x.p_sun.size();
    view.sunlit = sunlit.data();
    view.sunlit_count = sunlit.size();
    view.shaded = shaded.data();
    view.shaded_count = shaded.size();
    // The state's own token doubles as the expected one, so the token comparison cannot fail here;
    // the revision comparison with the descriptor and pool is what detects an outdated state.
    check_turbid_state_compatibility(view, turbid_sample_pool_view(r.sample_pool), r.descriptor(), x.token);
}

}  // namespace

// Copies pointers and counts, not samples. The view is valid only while the pool lives and its
// vectors are not resized.
TurbidSamplePoolView turbid_sample_pool_view(const TurbidSamplingDebugResult& pool) {
    TurbidSamplePoolView v;
    v.domain_revision = pool.domain_revision;
    v.geometry_revision = pool.geometry_revision;
    v.sampling_revision = pool.sampling_revision;
    v.config = pool.config;
    v.samples = pool.samples.data();
    v.sample_count = pool.samples.size();
    v.owners = pool.owners.data();
    v.owner_count = pool.owners.size();
    v.owner_offsets = pool.owner_offsets.data();
    v.owner_offset_count = pool.owner_offsets.size();
    return v;
}

std::array<TurbidRevisionPair, 7> turbid_token_domain_revisions(const TurbidStateToken& t,
                                                                const TurbidDomainDescriptor& d,
                                                                uint64_t pool_sampling_revision) {
    // The names are string literals, so the pairs may outlive this call. The sampling revision is
    // passed in separately because it is taken from the pool and not from the descriptor.
    return {{{"domain revision", t.domain_revision, d.domain_revision},
             {"geometry revision", t.geometry_revision, d.geometry_revision},
             {"transport revision", t.transport_revision, d.transport_revision},
             {"property revision", t.property_revision, d.property_revision},
             {"illumination revision", t.illumination_revision, d.illumination_revision},
             {"microclimate revision", t.microclimate_revision, d.microclimate_revision},
             {"sampling revision", t.sampling_revision, pool_sampling_revision}}};
}

void validate_turbid_sample_pool(const TurbidSamplePoolView& p) {
    if (p.contract_revision != 1) fail("incompatible Turbid contract revision");
    if (p.semantics != 0) fail("Turbid samples must be scientific leaf-area integration points");
    require_nonzero(p.domain_revision, "domain revision");
    require_nonzero(p.geometry_revision, "geometry revision");
    require_nonzero(p.sampling_revision, "sampling revision");
    validate_turbid_sampling_config(p.config);
    if (p.owner_count == 0 || p.sample_count == 0) fail("Turbid sample pool must contain owners and accepted samples");
    const uint64_t budget = p.config.sample_budget;
    // The product goes through a checked helper because a wrapped multiplication could equal a
    // small, wrong sample count. With 3 owners and a budget of 128, exactly 384 samples are
    // expected.
    const size_t expected = checked_element_count({p.owner_count, budget}, "Turbid accepted samples");
    require_native_index(expected, "Turbid accepted samples");
    if (p.sample_count != expected) fail("Turbid sample count must equal the accepted budget per owner");
    check_buffer(p.samples, p.sample_count, expected, "samples");
    require_native_index(p.owner_count, "Turbid sample owner");
    check_buffer(p.owners, p.owner_count, p.owner_count, "sample owners");
    for (size_t k = 0; k < p.owner_count; ++k) require_owner_ids(p.owners, k);
    // One more offset than owners is required, since owner k spans offsets k to k + 1.
    validate_csr_offsets(p.owner_offsets, p.owner_offset_count, p.owner_count + 1, p.sample_count, "sample owner");

    // One set serves the whole pool, so a sample id may not recur even under a different owner.
    std::unordered_set<uint64_t> seen;
    seen.reserve(p.sample_count);
    for (size_t k = 0; k < p.owner_count; ++k) {
        const TurbidSampleOwner& owner = p.owners[k];
        // A correct total is not enough: with 2 owners and a budget of 4, offsets 0, 3, 8 cover
        // all 8 samples but fail here, as the first owner has only 3.
        if (p.owner_offsets[k + 1] - p.owner_offsets[k] != budget)
            fail("each Turbid owner must contain its accepted sample budget");
        for (uint64_t i = p.owner_offsets[k]; i < p.owner_offsets[k + 1]; ++i) {
            const TurbidLeafAreaSample& s = p.samples[i];
            // The missing marker is tested first, so it never enters the set; insert reports false
            // for an id already seen.
            if (s.sample_id == kMissingId || !seen.insert(s.sample_id).second)
                fail("duplicate or missing stable sample id");
            if (s.instance_id != owner.instance_id || s.component_id != owner.component_id ||
                s.medium_id != owner.medium_id)
                fail("Turbid sample does not match its stable owner");
            require_sample_geometry(s);
        }
    }
}

void check_turbid_state_compatibility(const TurbidStateView& s, const TurbidSamplePoolView& p,
                                      const TurbidDomainDescriptor& d, const TurbidStateToken& expected) {
    validate_turbid_domain_descriptor(d);
    validate_turbid_sample_pool(p);
    require_equal(p.domain_revision, d.domain_revision, "domain revision");
    require_equal(p.geometry_revision, d.geometry_revision, "geometry revision");
    // Must precede the loop, which uses the pool's owner index on the component list. Owners and
    // components have to be in the same order, not merely the same set.
    if (p.owner_count != d.components.size) fail("Turbid sample owners must match domain components");
    for (size_t k = 0; k < p.owner_count; ++k) require_owner_matches_component(p, d.components[k], k);
    validate_turbid_state_values(s);
    turbid::validate_turbid_state_token(expected);
    require_same_token(s.token, expected);
    // Agreeing with the expected token does not show that either token is current, so the
    // revisions are also compared with the domain.
    for (const TurbidRevisionPair& r : turbid_token_domain_revisions(s.token, d, p.sampling_revision))
        require_equal(r.token_value, r.domain_value, r.name);
    if (s.sample_id_count != p.sample_count) fail("Turbid state sample count is incompatible with sample pool");
    // Compared by position: the same ids in another order would attach values to the wrong leaf
    // points.
    for (size_t i = 0; i < p.sample_count; ++i)
        if (s.sample_ids[i] != p.samples[i].sample_id) fail("Turbid state stable sample ids do not match sample pool");
}

void validate_turbid_state_against_domain(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& resident) {
    if (state.device_resident != 0)
        validate_device_state(state, resident);
    else
        validate_host_state(state, resident);
}

}  // namespace qaro::backend
