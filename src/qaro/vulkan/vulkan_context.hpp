#pragma once
// The one Vulkan connection of the backend: instance, the chosen ray-query
// device with one compute queue, one command buffer and its fence for
// synchronous one-shot submissions, and the acceleration-structure entry points.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vulkan/device_selection.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {

class VulkanContext {
public:
    explicit VulkanContext(int device);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;
    VulkanContext(VulkanContext&&) = delete;
    VulkanContext& operator=(VulkanContext&&) = delete;

    // Every physical device, compatible or not, in device order.
    static std::vector<DeviceInfo> enumerate_devices();

    // Records through `record`, submits and waits until the GPU has finished. A
    // failure anywhere after the fence reset leaves the fence signalled and the
    // command buffer reset before the exception passes on, so the next call runs.
    void immediate_submit(const std::function<void(VkCommandBuffer)>& record) const;

    uint32_t find_memory_type(uint32_t type_bits, uint32_t properties) const;
    // Property flags of memory type `type`.
    uint32_t memory_type_flags(uint32_t type) const;

    const std::string& device_name() const { return selected_device_info.name; }
    int device_index_value() const { return device_index; }
    int physical_device_index() const { return static_cast<int>(selected_device_info.physical_index); }
    uint64_t total_vram_mb() const { return selected_device_info.device_local_memory >> 20; }
    uint32_t api_version() const { return selected_device_info.api_version; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    mutable VkFence fence = VK_NULL_HANDLE;  // signalled whenever no submission is under way
    uint32_t queue_family_index = 0;
    int32_t device_index = 0;
    DeviceInfo selected_device_info;
    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;

private:
    void open(int device);
    void create_logical_device();
    void load_entry_points();
    void create_command_objects();
    void destroy();
    void restore_after_failed_submit() const;
};

}  // namespace qaro::vulkan
