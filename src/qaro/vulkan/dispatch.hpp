#pragma once
// Dispatch geometry of item-per-invocation runs: at most 65,535 workgroups along
// x, the rest along y. Shaders recover the item index as
// gl_GlobalInvocationID.y * (gl_NumWorkGroups.x * local size) + gl_GlobalInvocationID.x
// (shaders/dispatch_index.glsl) and ignore indices at or above the item count.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace qaro::vulkan {

constexpr uint32_t kMaxWorkgroupsPerDimension = 65535;

struct DispatchGrid {
    uint32_t groups_x = 0;
    uint32_t groups_y = 0;
    uint32_t width = 0;  // invocations per row: groups_x * local size
};

// Grid for `items` invocations in workgroups of `local_size`, at most
// `max_groups_x` groups per row; no item count may reach 2^32 (the shaders
// index items with 32-bit integers).
DispatchGrid dispatch_grid(uint64_t items, uint32_t local_size, uint32_t max_groups_x = kMaxWorkgroupsPerDimension);

// vkCmdDispatch of the grid; nothing when it is empty.
void record_dispatch(VkCommandBuffer cmd, const DispatchGrid& grid);

// Compute-shader writes made visible to the host after the submission.
void record_compute_to_host_barrier(VkCommandBuffer cmd);

}  // namespace qaro::vulkan
