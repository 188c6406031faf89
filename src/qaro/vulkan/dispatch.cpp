/*
 * Splits a count of items into rows of workgroups that stay within the per-dimension limit, then
 * records that grid as one dispatch. The barrier recorder belongs after the dispatch in the same
 * command buffer, so that the host can read the results once the submission has finished.
 */
#include "vulkan/dispatch.hpp"

#include "vulkan/vk_check.hpp"

#include <stdexcept>
#include <string>

namespace qaro::vulkan {

DispatchGrid dispatch_grid(uint64_t items, uint32_t local_size, uint32_t max_groups_x) {
    if (items >= (uint64_t{1} << 32))
        throw std::invalid_argument("Vulkan dispatch of " + std::to_string(items) +
                                    " items exceeds the 32-bit item index (at most 4294967295)");
    if (local_size == 0) throw std::invalid_argument("Vulkan dispatch local size must be positive");
    if (max_groups_x == 0 || max_groups_x > kMaxWorkgroupsPerDimension)
        throw std::invalid_argument("Vulkan dispatch row limit must lie in 1 to 65535 workgroups");
    DispatchGrid grid;
    if (items == 0) return grid;
    // Both divisions round up. With 10,000,000 items and a local size of 128 there are 78,125
    // groups, so a row takes 65,535 of them, two rows are needed and width is 8,388,480. The last
    // row then runs past the item count.
    const uint64_t groups = (items + local_size - 1) / local_size;
    grid.groups_x = static_cast<uint32_t>(groups < max_groups_x ? groups : max_groups_x);
    const uint64_t rows = (groups + grid.groups_x - 1) / grid.groups_x;
    if (rows > kMaxWorkgroupsPerDimension)
        throw std::invalid_argument("Vulkan dispatch of " + std::to_string(items) +
                                    " items needs more than 65535 rows");
    grid.groups_y = static_cast<uint32_t>(rows);
    grid.width = grid.groups_x * local_size;
    return grid;
}

void record_dispatch(VkCommandBuffer cmd, const DispatchGrid& grid) {
    // An empty grid comes from zero items and records nothing.
    if (grid.groups_x == 0 || grid.groups_y == 0) return;
    vkCmdDispatch(cmd, grid.groups_x, grid.groups_y, 1);
}

void record_compute_to_host_barrier(VkCommandBuffer cmd) {
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

}  // namespace qaro::vulkan
