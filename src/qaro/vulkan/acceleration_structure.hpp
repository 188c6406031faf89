#pragma once
// Ray-query acceleration structures: one bottom level per mesh over its
// triangles and one top level over all instances, each built on the GPU in its
// own waited-for submission with scratch memory that lives for that build only.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/scene_records.hpp"
#include "core/vec.hpp"
#include "vulkan/buffer.hpp"

namespace qaro::vulkan {

class VulkanContext;

// Instance ids travel in the 24-bit instance custom index.
constexpr uint64_t kMaxInstances = uint64_t{1} << 24;

// Refuses more instances than the custom index can tell apart (a hit on
// instance 2^24 would otherwise report instance 0).
void require_instance_count(uint64_t count);

struct AccelerationStructure {
    AccelerationStructure() = default;
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;
    ~AccelerationStructure();

    VulkanContext* context = nullptr;
    std::unique_ptr<Buffer> storage;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    uint64_t device_address = 0;
};

// Usage of every buffer an acceleration-structure build reads.
constexpr uint32_t kBuildInputUsage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                      VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The bottom level over the triangles of one mesh whose vertex (12 bytes each)
// and index (three u32 each) buffers are filled.
std::unique_ptr<AccelerationStructure> build_bottom_level(VulkanContext& context, const Buffer& vertices,
                                                          uint32_t vertex_count, const Buffer& indices,
                                                          uint32_t triangle_count);

// The 64-byte top-level record of one instance: its transform unchanged, the
// low 24 bits of its id as custom index, mask 0xFF, facing culling off.
VkAccelerationStructureInstanceKHR top_level_record(const backend::SceneInstance& instance, uint32_t instance_id,
                                                    uint64_t blas_address);

// The top level over `records`, already uploaded into `instance_buffer`.
std::unique_ptr<AccelerationStructure> build_top_level(VulkanContext& context, const Buffer& instance_buffer,
                                                       uint32_t instance_count);


}  // namespace qaro::vulkan
