/*
 * Creates host-visible buffers, moves values in and out of them, and records compute work over a
 * number of items. A run makes its buffers, uploads, has the pipeline created if it is still null,
 * and then submits one dispatch whose closing barrier lets the host download the results. The
 * pipeline must exist before anything is recorded, since recording reads the handles straight from
 * the group.
 */
#include "vulkan/element_runs.hpp"

#include <algorithm>
#include <stdexcept>

#include "vulkan/dispatch.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

std::vector<Buffer> make_element_buffers(VulkanContext& context, const std::vector<uint64_t>& counts) {
    std::vector<Buffer> buffers;
    buffers.reserve(counts.size());
    // A count of zero still gets 4 bytes, because Vulkan does not allow a buffer of size zero.
    for (uint64_t count : counts)
        buffers.emplace_back(context, std::max<uint64_t>(count, 1) * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                             kHostVisibleCoherent, kDeviceLocalHostVisibleCoherent);
    return buffers;
}

// The pointers refer to the vector's own elements, so they dangle once that vector is destroyed or
// reallocates.
std::vector<const Buffer*> buffer_pointers(const std::vector<Buffer>& buffers) {
    std::vector<const Buffer*> pointers;
    pointers.reserve(buffers.size());
    for (const Buffer& b : buffers) pointers.push_back(&b);
    return pointers;
}

void zero_buffer(Buffer& buffer) {
    const std::vector<uint8_t> zeros(buffer.size, 0);
    buffer.upload(zeros.data(), zeros.size());
}

std::vector<uint8_t> download_flags(const Buffer& buffer, uint64_t count) {
    const std::vector<uint32_t> raw = download_values<uint32_t>(buffer, count);
    std::vector<uint8_t> flags(count);
    // Any non-zero word counts as set: 0, 1 and 7 become 0, 1 and 1.
    for (uint64_t i = 0; i < count; ++i) flags[i] = raw[i] != 0 ? 1 : 0;
    return flags;
}

std::vector<uint32_t> widen_bytes(const uint8_t* values, uint64_t count) {
    return std::vector<uint32_t>(values, values + count);
}

void ensure_pipeline(VulkanContext& context, const PipelineDescription& description, const std::string& trace_shader,
                     PipelineGroup& group) {
    if (group.pipeline == VK_NULL_HANDLE) create_pipeline_group(context, description, trace_shader, group);
}

PipelineDescription relabelled(const PipelineDescription& description, const char* qualifier) {
    PipelineDescription copy = description;
    copy.qualifier = qualifier;
    return copy;
}

// Push constants are copied into the command buffer while recording, so the block may change
// afterwards. Zero items still bind and push, but dispatch nothing.
void record_element_dispatch(VkCommandBuffer cmd, const PipelineGroup& group, VkDescriptorSet set, const void* push,
                             uint32_t push_bytes, uint64_t items) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    record_dispatch(cmd, dispatch_grid(items, kElementWorkgroupSize));
}

void record_compute_to_compute_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    // Write access is included so that a following pass may also update the same values in place.
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
}

void submit_element_dispatch(VulkanContext& context, const PipelineGroup& group, VkDescriptorSet set,
                             const void* push, uint32_t push_bytes, uint64_t items) {
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_element_dispatch(cmd, group, set, push, push_bytes, items);
        record_compute_to_host_barrier(cmd);
    });
}

}  // namespace qaro::vulkan
