#include "vulkan/dispatch.hpp"

#include "vulkan/vk_check.hpp"

#include <stdexcept>
#include <string>

namespace qaro::vulkan {

DispatchGrid dispatch_grid(uint64_t items, uint32_t local_size) {
    if (items >= (uint64_t{1} << 32))
        throw std::invalid_argument("Vulkan dispatch of " + std::to_string(items) +
                                    " items exceeds the 32-bit item index (at most 4294967295)");
    if (local_size == 0) throw std::invalid_argument("Vulkan dispatch local size must be positive");
    DispatchGrid grid;
    if (items == 0) return grid;
    const uint64_t groups = (items + local_size - 1) / local_size;
    grid.groups_x = static_cast<uint32_t>(groups < kMaxWorkgroupsPerDimension ? groups : kMaxWorkgroupsPerDimension);
    grid.groups_y = static_cast<uint32_t>((groups + grid.groups_x - 1) / grid.groups_x);
    grid.width = grid.groups_x * local_size;
    return grid;
}

void record_dispatch(VkCommandBuffer cmd, const DispatchGrid& grid) {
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
