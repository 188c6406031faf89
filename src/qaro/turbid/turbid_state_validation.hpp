#pragma once
// Whether a leaf-area sample pool is well formed and whether a Turbid state still
// belongs to the resident domain it names. Every check only reads and throws
// std::invalid_argument with a fixed message at its first failure.
#include <array>
#include <cstddef>
#include <cstdint>

#include "turbid/turbid_domain_storage.hpp"
#include "turbid/turbid_samples.hpp"
#include "turbid/turbid_state_checks.hpp"
#include "turbid/turbid_state_storage.hpp"
#include "turbid/turbid_state_token.hpp"

namespace qaro::backend {

// Non-owning view of a sample pool.
struct TurbidSamplePoolView {
    uint32_t contract_revision = 1;
    uint8_t semantics = 0;  // 0: scientific leaf-area integration points
    uint64_t domain_revision = 0;
    uint64_t geometry_revision = 0;
    uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;
    const turbid::TurbidLeafAreaSample* samples = nullptr;
    size_t sample_count = 0;
    const turbid::TurbidSampleOwner* owners = nullptr;
    size_t owner_count = 0;
    const uint64_t* owner_offsets = nullptr;
    size_t owner_offset_count = 0;
};

// The view over a resident's pool: contract revision 1, semantics 0.
TurbidSamplePoolView turbid_sample_pool_view(const TurbidSamplingDebugResult& pool);

// One revision a state token must share with its domain: its name, the token's
// value and the domain's (descriptor or pool) value.
struct TurbidRevisionPair {
    const char* name;
    uint64_t token_value;
    uint64_t domain_value;
};
// The six descriptor revisions, then the pool's sampling revision.
std::array<TurbidRevisionPair, 7> turbid_token_domain_revisions(const turbid::TurbidStateToken& token,
                                                                const TurbidDomainDescriptor& descriptor,
                                                                uint64_t pool_sampling_revision);

void validate_turbid_sample_pool(const TurbidSamplePoolView& pool);
void check_turbid_state_compatibility(const TurbidStateView& state, const TurbidSamplePoolView& pool,
                                      const TurbidDomainDescriptor& descriptor,
                                      const turbid::TurbidStateToken& expected);
// Device states: identity, stage and sample provenance; host states: the full
// compatibility check of their values against the resident's pool.
void validate_turbid_state_against_domain(const OwnedTurbidState& state, const TurbidDomainStorage::Resident& resident);

}  // namespace qaro::backend
