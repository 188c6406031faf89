#pragma once
// The one check every Vulkan call that returns a VkResult goes through.
#include <vulkan/vulkan.h>

#include <string>

namespace qaro::vulkan {

// A Vulkan input or output record with its type tag set and every other field zero.
template <typename T>
T vk_struct(VkStructureType type) {
    T record{};
    record.sType = type;
    return record;
}

// Any result but VK_SUCCESS (positive status codes included) raises
// std::runtime_error "Vulkan: <label> failed (<result>)".
void vk_check(VkResult result, const std::string& label);

}  // namespace qaro::vulkan
