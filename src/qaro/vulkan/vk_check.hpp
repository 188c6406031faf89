#pragma once
// The one check every Vulkan call that returns a VkResult goes through.
#include <vulkan/vulkan.h>

#include <new>
#include <string>
#include <utility>

namespace qaro::vulkan {

// A Vulkan input or output record with its type tag set and every other field zero.
template <typename T>
T vk_struct(VkStructureType type) {
    T record{};
    record.sType = type;
    return record;
}

// Memory the device or the host could not provide; a std::bad_alloc (Python
// MemoryError) that carries its message.
class VulkanOutOfMemory : public std::bad_alloc {
public:
    explicit VulkanOutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Any result but VK_SUCCESS (positive status codes included) raises
// std::runtime_error "Vulkan: <label> failed (<result>)"; the two out-of-memory
// results raise VulkanOutOfMemory with the same text.
void vk_check(VkResult result, const std::string& label);

}  // namespace qaro::vulkan
