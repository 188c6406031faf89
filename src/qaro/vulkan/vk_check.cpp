/*
 * Turns a failed Vulkan result into an exception, building one message for both exception types;
 * success returns before any string is made.
 */
#include "vulkan/vk_check.hpp"

#include <stdexcept>

namespace qaro::vulkan {

void vk_check(VkResult result, const std::string& label) {
    if (result == VK_SUCCESS) return;
    const std::string message = "Vulkan: " + label + " failed (" + std::to_string(static_cast<int>(result)) + ")";
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY)
        throw VulkanOutOfMemory(message + ": out of memory");
    throw std::runtime_error(message);
}

}  // namespace qaro::vulkan
