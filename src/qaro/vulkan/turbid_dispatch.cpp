/*
 * Turns an item count into a workgroup grid and records bind, push, dispatch and barrier into a
 * command buffer the caller supplies. The row limit behind these grids is one process-wide atomic,
 * so a scoped override also changes the grids other threads record while it lives.
 */
#include "vulkan/turbid_dispatch.hpp"

#include <atomic>

#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {

namespace {

std::atomic<uint32_t> group_limit{kMaxWorkgroupsPerDimension};

}  // namespace

uint32_t turbid_group_limit() { return group_limit.load(); }

// exchange hands back the limit in force, so nested scopes have to end in reverse order: 65,535,
// then 4, then 2 goes back to 4 and then to 65,535.
ScopedTurbidGroupLimit::ScopedTurbidGroupLimit(uint32_t limit) : previous_(group_limit.exchange(limit)) {}

ScopedTurbidGroupLimit::~ScopedTurbidGroupLimit() { group_limit.store(previous_); }

DispatchGrid turbid_dispatch_grid(uint64_t items) {
    // Zero items count as one, so a group still runs and the kernel's own item count has to make
    // it do nothing; 129 items need two groups of 128.
    return dispatch_grid(items == 0 ? 1 : items, kTurbidLocalSize, turbid_group_limit());
}

void record_turbid_barrier(VkCommandBuffer cmd, TurbidBarrier barrier) {
    if (barrier == TurbidBarrier::compute_to_host) {
        record_compute_to_host_barrier(cmd);
        return;
    }
    auto memory = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    if (barrier == TurbidBarrier::compute_and_transfer) {
        constexpr VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
        memory.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        // Host reads in this mask are valid only because the call below adds the host stage to the
        // destination stages.
        memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                               VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, stages, stages | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &memory, 0, nullptr, 0, nullptr);
        return;
    }
    memory.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &memory, 0, nullptr,
                         0, nullptr);
}

void record_turbid_dispatch(VkCommandBuffer cmd, const TurbidKernelBinding& kernel, const void* push,
                            uint32_t push_bytes, uint64_t items, TurbidBarrier barrier) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.layout, 0, 1, &kernel.set, 0, nullptr);
    vkCmdPushConstants(cmd, kernel.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
    record_dispatch(cmd, turbid_dispatch_grid(items));
    record_turbid_barrier(cmd, barrier);
}

}  // namespace qaro::vulkan
