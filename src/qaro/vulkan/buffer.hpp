#pragma once
// GPU memory of the backend: one VkBuffer bound to an allocation of its own.
// Host-visible buffers exchange data by mapping; buffers made for shader device
// addresses report their address.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>

namespace qaro::vulkan {

class VulkanContext;

constexpr uint32_t kHostVisibleCoherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr uint32_t kDeviceLocalHostVisibleCoherent = kHostVisibleCoherent | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

class Buffer {
public:
    Buffer() = default;
    // `preferred` (0 none) is used when the device has such a memory type,
    // otherwise `required`.
    Buffer(VulkanContext& context, uint64_t size, uint32_t usage, uint32_t required, uint32_t preferred = 0);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    void release() noexcept;
    // A zero-byte transfer from a valid pointer inside the buffer does nothing.
    void upload(const void* source, uint64_t bytes, uint64_t offset = 0);
    void download(void* destination, uint64_t bytes, uint64_t offset = 0) const;
    VkDeviceAddress device_address() const;

    VulkanContext* context = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    uint32_t memory_properties = 0;

private:
    void create(uint32_t usage, uint32_t required, uint32_t preferred);
    void require_host_mapping(uint64_t allocation_size) const;
    void take(Buffer& other) noexcept;
};

// Size the growth rule gives a slot holding `current` bytes (0 empty) that
// must hold `needed`: unchanged when large enough, else doubled from the
// current size, or from 256 bytes for an empty slot.
uint64_t grown_buffer_size(uint64_t current, uint64_t needed);

// The growth rule of every buffer a run keeps between runs: a larger buffer
// (contents not carried over) replaces a too small one; host-visible coherent
// memory, device-local preferred unless `preferred` says otherwise.
Buffer& ensure_buffer_capacity(VulkanContext& context, uint32_t usage, std::unique_ptr<Buffer>& slot,
                               uint64_t needed, uint32_t preferred = kDeviceLocalHostVisibleCoherent);

}  // namespace qaro::vulkan
