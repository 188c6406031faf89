/*
 * Carries out the device steps of a Turbid commit and proves that tokens still name current data.
 * Allocations and uploads pass a numbered checkpoint before the device call and are counted after
 * it succeeds. A field token is checked down the chain from field to state to domain, and the
 * first mismatch throws. Releases go through one helper that zeroes the address, so releasing a
 * buffer set twice is harmless.
 */
#include "optix/turbid_commit_steps.hpp"

#include <stdexcept>
#include <string>

#include "optix/device_checks.hpp"
#include "turbid/turbid_commit_faults.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro::optix {

DevicePtr TurbidCommitSteps::allocate(size_t bytes, const char* label) {
    // The step number rises before the checkpoint, the commit's count only after success, so a
    // failed allocation uses up a number without being counted.
    scene_.fail_turbid_commit_if(backend::indexed_turbid_checkpoint("allocation", ++allocations_).c_str());
    const DeviceApi& api = scene_.context().api();
    DevicePtr p = 0;
    check_cuda_status(api, api.malloc(&p, bytes), label);
    ++allocation_count_;
    return p;
}

void TurbidCommitSteps::upload(DevicePtr destination, const void* data, size_t bytes, const char* label) {
    scene_.fail_turbid_commit_if(backend::indexed_turbid_checkpoint("upload", ++uploads_).c_str());
    const DeviceApi& api = scene_.context().api();
    // An empty upload makes no CUDA call and takes status 0, success, yet it still passes its
    // checkpoint and is counted.
    check_cuda_status(api, bytes == 0 ? 0 : api.copy_to_device(destination, data, bytes), label);
    ++upload_count_;
}

const backend::OwnedTurbidState& checked_turbid_state(const backend::TurbidStateStorage& states,
                                                      const turbid::TurbidStateToken& token,
                                                      const backend::TurbidDomainStorage& domains) {
    turbid::validate_turbid_state_token(token);
    const auto found = states.states.find(token.state_id);
    // Finding the id is not enough: the whole token must equal the stored one, so an outdated
    // token for a state that still exists is refused.
    if (found == states.states.end() || !(found->second.token == token)) turbid::throw_stale_turbid_state_token();
    backend::validate_turbid_state_against_domain(found->second, domains.resident(found->second.domain_id));
    return found->second;
}

const backend::OwnedTurbidField& checked_turbid_field(const backend::TurbidFieldStorage& fields,
                                                      const backend::TurbidFieldToken& t,
                                                      const backend::TurbidStateStorage& states,
                                                      const backend::TurbidDomainStorage& domains) {
    if (t.field_id == 0 || t.domain_id == 0 || t.field_revision == 0) backend::throw_stale_turbid_field_token();
    const auto stored = fields.fields.find(t.field_id);
    if (stored == fields.fields.end()) backend::throw_stale_turbid_field_token();
    const backend::TurbidFieldToken& s = stored->second.token;
    if (s.field_id != t.field_id || s.domain_id != t.domain_id || s.field_revision != t.field_revision ||
        !backend::same_field_state_identity(s.state_token, t.state_token))
        backend::throw_stale_turbid_field_token();
    const backend::OwnedTurbidState& state = checked_turbid_state(states, t.state_token, domains);
    // The state may be current and still lie in another domain than the field, which this last
    // comparison excludes.
    if (state.domain_id != t.domain_id) backend::throw_stale_turbid_field_token();
    return stored->second;
}

void require_turbid_field_dispatchable(uint64_t cells, uint64_t bands, uint64_t samples) {
    // Widened to 128 bits so that products beyond 64 bits are still compared correctly. With
    // 1,000,000 cells, 134 bands give 4,288,000,000 items and pass, while 135 give 4,320,000,000
    // and exceed 2^32 = 4,294,967,296.
    const unsigned __int128 items = static_cast<unsigned __int128>(cells) * 32u * (bands == 0 ? 1 : bands);
    if (items >= (static_cast<unsigned __int128>(1) << 32) || samples >= (uint64_t{1} << 32))
        throw std::overflow_error("OptiX Turbid field dispatch product overflow");
}

void release_turbid_address(const DeviceApi& api, DevicePtr& address, uint64_t& free_count) {
    if (address == 0) return;
    api.free(address);
    address = 0;
    ++free_count;
}

void release_turbid_domain_buffers(const DeviceApi& api, TurbidDomainBuffers& b, uint64_t& free_count) {
    release_turbid_address(api, b.samples, free_count);
    release_turbid_address(api, b.owner_offsets, free_count);
}

void release_turbid_state_buffers(const DeviceApi& api, TurbidStateBuffers& b, uint64_t& free_count) {
    for (DevicePtr* p : {&b.state, &b.convergence, &b.direct_spectrum, &b.diffuse_spectrum})
        release_turbid_address(api, *p, free_count);
}

void release_turbid_field_buffers(const DeviceApi& api, TurbidFieldBuffers& b, uint64_t& free_count) {
    for (DevicePtr* p : {&b.cells, &b.bounds, &b.bins, &b.front_source, &b.back_source, &b.instance_map})
        release_turbid_address(api, *p, free_count);
}

}  // namespace qaro::optix
