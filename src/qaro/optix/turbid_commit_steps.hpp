#pragma once
// The device steps of one OptiX Turbid commit: each allocation and upload passes
// its indexed checkpoint ("allocation:k", "upload:j", counted from 1 within the
// commit), goes through the CUDA check ("CUDA: " label " - " error) and is
// counted; releases ignore the CUDA result and count each freed address.
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "optix/scene_manager.hpp"

namespace qaro::optix {

class TurbidCommitSteps {
public:
    TurbidCommitSteps(SceneManager& scene, uint64_t& allocation_count, uint64_t& upload_count)
        : scene_(scene), allocation_count_(allocation_count), upload_count_(upload_count) {}

    DevicePtr allocate(size_t bytes, const char* label);
    void upload(DevicePtr destination, const void* data, size_t bytes, const char* label);

private:
    SceneManager& scene_;
    uint64_t& allocation_count_;
    uint64_t& upload_count_;
    uint32_t allocations_ = 0;
    uint32_t uploads_ = 0;
};

// The field `token` names in `fields`, with its state proved current: non-zero
// field ids, the stored field's identity and state identity equal to the
// token's, the state token valid and equal to the stored state's, the state
// fitting its domain and lying in the field's domain. Stale-handle errors else.
const backend::OwnedTurbidField& checked_turbid_field(const backend::TurbidFieldStorage& fields,
                                                      const backend::TurbidFieldToken& token,
                                                      const backend::TurbidStateStorage& states,
                                                      const backend::TurbidDomainStorage& domains);

// The state `token` names in `states`: a valid token equal to the stored one,
// the state fitting its resident domain.
const backend::OwnedTurbidState& checked_turbid_state(const backend::TurbidStateStorage& states,
                                                      const turbid::TurbidStateToken& token,
                                                      const backend::TurbidDomainStorage& domains);

// The device grids of a field count work items in 32 bits: 32 x cells x bands
// (bands 1 for a plain field) and the samples must stay below 2^32, else
// std::overflow_error "OptiX Turbid field dispatch product overflow".
void require_turbid_field_dispatchable(uint64_t cells, uint64_t bands, uint64_t samples);

// Frees a non-zero address (result ignored), counts it and zeroes it.
void release_turbid_address(const DeviceApi& api, DevicePtr& address, uint64_t& free_count);
void release_turbid_domain_buffers(const DeviceApi& api, TurbidDomainBuffers& b, uint64_t& free_count);
void release_turbid_state_buffers(const DeviceApi& api, TurbidStateBuffers& b, uint64_t& free_count);
void release_turbid_field_buffers(const DeviceApi& api, TurbidFieldBuffers& b, uint64_t& free_count);

}  // namespace qaro::optix
