#pragma once
// Buffers the optical and lidar runs keep in the scene between runs; they only
// grow (ensure_buffer_capacity) and are released from the last to the first.
#include <memory>
#include <vector>

#include "vulkan/buffer.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

template <int N>
struct BufferSlots {
    std::unique_ptr<Buffer> slots[N];
    BufferSlots() = default;
    BufferSlots(const BufferSlots&) = delete;
    BufferSlots& operator=(const BufferSlots&) = delete;
    ~BufferSlots() {
        for (int i = N - 1; i >= 0; --i) slots[i].reset();
    }
};

// Slot k of the backward optical run (binding in the slot table of the run).
struct OpticalWorkspace : BufferSlots<24> {};

// Bindings 1 to 16 of the lidar run, slot k at binding k + 1.
struct LidarWorkspace : BufferSlots<16> {};

// Grows a storage slot to hold `data` by the growth rule and uploads it at offset 0.
template <typename T>
Buffer& fill_storage_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<T>& data) {
    const uint64_t bytes = data.size() * sizeof(T);
    Buffer& b = ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
    b.upload(data.data(), bytes);
    return b;
}

}  // namespace qaro::vulkan
