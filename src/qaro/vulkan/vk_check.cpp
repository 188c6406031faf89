#include "vulkan/vk_check.hpp"

#include <stdexcept>

namespace qaro::vulkan {

void vk_check(VkResult result, const std::string& label) {
    if (result != VK_SUCCESS)
        throw std::runtime_error("Vulkan: " + label + " failed (" + std::to_string(static_cast<int>(result)) + ")");
}

}  // namespace qaro::vulkan
