#pragma once
// Steps the Vulkan Turbid stagers share: their preconditions, the resident
// domain buffers they read and the staged state buffers they create.
#include <cstdint>
#include <memory>
#include <vector>

#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_samples.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/turbid_residency.hpp"

namespace qaro::vulkan {

class VulkanContext;
class VulkanSceneManager;

// Usage of a staged state plane buffer: storage, filled with zeros first, and
// a copy source (the energy balance starts from a copy of its temperatures).
constexpr uint32_t kStagedStateUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;

// a x b; a 64-bit overflow throws std::invalid_argument label + " size overflows size_t".
uint64_t checked_size_product(uint64_t a, uint64_t b, const char* label);

// std::runtime_error `message` unless the scene is built with an optical Turbid medium.
void require_optical_turbid_scene(const VulkanSceneManager& scene, const char* message);

// The domain's resident buffers; std::runtime_error `message` unless both exist.
const TurbidDomainBuffers& resident_domain_buffers(const VulkanSceneManager& scene, uint64_t domain_id,
                                                   const char* message);

// A new staged buffer: host-visible coherent, device-local preferred.
std::shared_ptr<Buffer> make_staged_buffer(VulkanContext& context, uint64_t bytes, uint32_t usage);

// Per-owner statistics of a staged state by the pinned reduction kernel, with
// the owners' instance and component ids.
std::vector<backend::TurbidStateAggregate> reduce_staged_turbid_state(VulkanSceneManager& scene,
                                                                      const backend::TurbidSamplingDebugResult& pool,
                                                                      const Buffer& state, const Buffer& convergence,
                                                                      const Buffer& owner_offsets,
                                                                      const std::vector<backend::TurbidStateField>& fields);

// A staged state whose reduced statistics are not finite holds a non-finite
// value: std::invalid_argument "non-finite Turbid state field: " + the first such
// field in field order, as the host refuses such a state block.
void refuse_non_finite_turbid_groups(const std::vector<backend::TurbidStateAggregate>& groups);

}  // namespace qaro::vulkan
