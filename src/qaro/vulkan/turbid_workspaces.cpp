/*
 * Grows a workspace slot through the general capacity helper, supplying the Turbid usage flags and
 * memory preference.
 */
#include "vulkan/turbid_workspaces.hpp"

namespace qaro::vulkan {

Buffer& ensure_turbid_buffer_capacity(std::unique_ptr<Buffer>& slot, VulkanContext& context, uint64_t bytes) {
    return ensure_buffer_capacity(context, kTurbidWorkspaceUsage, slot, bytes, kDeviceLocalHostVisibleCoherent);
}

}  // namespace qaro::vulkan
