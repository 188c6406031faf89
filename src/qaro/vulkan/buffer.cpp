/*
 * Creates a Vulkan buffer together with its own memory, moves bytes in and out by mapping for the
 * length of one copy, and replaces buffers that have become too small. Creation and both transfers
 * check that host memory is really mapped before it is touched, and report a missing mapping as
 * out of memory. Transfers first pass one shared visibility and range check. Ownership is unique:
 * moving empties the source, and release leaves an object that can be released again.
 */
#include "vulkan/buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {
namespace {

// Whether the host range [p, p + bytes) is mapped into the process. A driver
// may report an allocation or a map as successful although its own mapping of
// the memory failed (lavapipe maps device memory when it allocates it and does
// not check that mmap under an address-space limit); the first copy into the
// pointer would then crash instead of failing.
bool host_range_mapped(const void* p, uint64_t bytes) {
    if (p == nullptr || p == MAP_FAILED) return false;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mincore accepts only page-aligned addresses, so the start is rounded down. With 4096-byte
    // pages, p = 0x1234 and 0x2000 bytes give begin 0x1000 and last 0x3233, which covers three
    // pages.
    const uint64_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uint64_t last = reinterpret_cast<uintptr_t>(p) + (bytes > 0 ? bytes - 1 : 0);
    if (last < begin) return false;  // the range wraps around the address space
    // One residency byte per page, looked at in slices so the vector stays small.
    constexpr uint64_t kSlicePages = 65536;
    // With 4096-byte pages one slice spans 256 MiB and needs 64 KiB of residency bytes.
    std::vector<unsigned char> resident(static_cast<size_t>(kSlicePages));
    for (uint64_t at = begin; at <= last; at += kSlicePages * page) {
        const uint64_t length = std::min<uint64_t>(kSlicePages * page, last - at + 1);
        // The call fails when the range holds an unmapped page, and that result is all that counts
        // here. The residency bytes are ignored, since a mapped page need not be in memory yet.
        if (mincore(reinterpret_cast<void*>(at), static_cast<size_t>(length), resident.data()) != 0) return false;
        // Leaving before the increment keeps `at` from wrapping past zero when the range ends near
        // the top of the address space.
        if (last - at < kSlicePages * page) break;
    }
    return true;
}

[[noreturn]] void fail_unmapped(uint64_t bytes, const char* what) {
    throw VulkanOutOfMemory("Vulkan: " + std::string(what) + " of " + std::to_string(bytes) +
                            " bytes is not mapped into host memory: out of memory");
}

}  // namespace

Buffer::Buffer(VulkanContext& ctx, uint64_t bytes, uint32_t usage, uint32_t required, uint32_t preferred)
    : context(&ctx), size(bytes), memory_properties(required) {
    if (bytes == 0) throw std::invalid_argument("Vulkan buffer size must be non-zero");
    // A constructor that throws gets no destructor call, so whatever create() had already made is
    // released here before the error goes on.
    try {
        create(usage, required, preferred);
    } catch (...) {
        release();
        throw;
    }
}

void Buffer::create(uint32_t usage, uint32_t required, uint32_t preferred) {
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_check(vkCreateBuffer(context->device, &info, nullptr, &buffer), "vkCreateBuffer");
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(context->device, buffer, &needs);
    uint32_t type = context->find_memory_type(needs.memoryTypeBits, required);
    // The required type is looked up first, so its absence throws even when a preferred one was
    // named. memory_properties records the flags asked for, not all that the type offers, and the
    // transfers decide by it whether they may map and must flush.
    if (preferred != 0) {
        try {
            type = context->find_memory_type(needs.memoryTypeBits, preferred);
            memory_properties = preferred;
        } catch (const std::runtime_error&) {
            // no such memory type: the required one stays
        }
    }
    auto flags = vk_struct<VkMemoryAllocateFlagsInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO);
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    // Vulkan demands this flag on memory bound to a buffer with device-address usage. `flags` sits
    // at function scope because pNext must still point to it during the allocation.
    if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) alloc.pNext = &flags;
    vk_check(vkAllocateMemory(context->device, &alloc, nullptr, &memory), "vkAllocateMemory");
    vk_check(vkBindBufferMemory(context->device, buffer, memory, 0), "vkBindBufferMemory");
    // The test reads the real flags of the chosen type, so memory requested as device-local only
    // is checked too when it happens to be host visible.
    if (context->memory_type_flags(type) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) require_host_mapping(needs.size);
}

// Host-visible memory (on a CPU device, all of it, which the device itself
// reads through the same mapping) must be mapped in full before it is used.
void Buffer::require_host_mapping(uint64_t allocation_size) const {
    void* mapped = nullptr;
    vk_check(vkMapMemory(context->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory(allocation)");
    const bool present = host_range_mapped(mapped, allocation_size);
    // Unmapping comes before the throw; the constructor's handler then frees the buffer and the
    // memory.
    vkUnmapMemory(context->device, memory);
    if (!present) fail_unmapped(allocation_size, "device memory");
}

Buffer::Buffer(Buffer&& other) noexcept { take(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    // Without this test a self-assignment would release the very handles it is about to take.
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

void Buffer::take(Buffer& other) noexcept {
    context = other.context;
    buffer = other.buffer;
    memory = other.memory;
    size = other.size;
    memory_properties = other.memory_properties;
    // Clearing the source leaves its destructor nothing to destroy, so each handle keeps a single
    // owner.
    other.context = nullptr;
    other.buffer = VK_NULL_HANDLE;
    other.memory = VK_NULL_HANDLE;
    other.size = 0;
    other.memory_properties = 0;
}

void Buffer::release() noexcept {
    if (context != nullptr) {
        if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(context->device, buffer, nullptr);
        if (memory != VK_NULL_HANDLE) vkFreeMemory(context->device, memory, nullptr);
    }
    context = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    size = 0;
    memory_properties = 0;
}

namespace {

// Host visibility, pointer and range checks of a transfer; false when there is
// nothing to map (zero bytes, which Vulkan forbids mapping).
bool transfer_needed(const Buffer& b, const void* host, uint64_t bytes, uint64_t offset, const char* outside) {
    if (!(b.memory_properties & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    // Subtracting avoids overflow: with size 256, offset 200 and bytes 2^64 - 100, offset + bytes
    // would wrap to 100 and pass, while 256 - 200 = 56 rejects it. The offset is tested first so
    // the difference can't go below zero.
    if (host == nullptr || offset > b.size || bytes > b.size - offset) throw std::out_of_range(outside);
    return bytes > 0;
}

}  // namespace

void Buffer::upload(const void* source, uint64_t bytes, uint64_t offset) {
    if (!transfer_needed(*this, source, bytes, offset, "Vulkan: buffer upload is outside allocation")) return;
    void* mapped = nullptr;
    vk_check(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(upload)");
    if (!host_range_mapped(mapped, bytes)) {
        vkUnmapMemory(context->device, memory);
        fail_unmapped(bytes, "buffer upload");
    }
    std::memcpy(mapped, source, bytes);
    // The flush result is held back so that the memory is unmapped before vk_check can throw.
    VkResult flushed = VK_SUCCESS;
    if (!(memory_properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        range.memory = memory;
        range.offset = offset;
        range.size = bytes;
        flushed = vkFlushMappedMemoryRanges(context->device, 1, &range);
    }
    vkUnmapMemory(context->device, memory);
    vk_check(flushed, "vkFlushMappedMemoryRanges");
}

void Buffer::download(void* destination, uint64_t bytes, uint64_t offset) const {
    if (!transfer_needed(*this, destination, bytes, offset, "Vulkan: buffer download is outside allocation")) return;
    void* mapped = nullptr;
    vk_check(vkMapMemory(context->device, memory, offset, bytes, 0, &mapped), "vkMapMemory(download)");
    if (!host_range_mapped(mapped, bytes)) {
        vkUnmapMemory(context->device, memory);
        fail_unmapped(bytes, "buffer download");
    }
    // Memory that isn't coherent must be invalidated before the copy, or the host could read stale
    // cache contents instead of what the device wrote.
    if (!(memory_properties & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
        range.memory = memory;
        range.offset = offset;
        range.size = bytes;
        const VkResult invalidated = vkInvalidateMappedMemoryRanges(context->device, 1, &range);
        if (invalidated != VK_SUCCESS) vkUnmapMemory(context->device, memory);
        vk_check(invalidated, "vkInvalidateMappedMemoryRanges");
    }
    std::memcpy(destination, mapped, bytes);
    vkUnmapMemory(context->device, memory);
}

VkDeviceAddress Buffer::device_address() const {
    auto info = vk_struct<VkBufferDeviceAddressInfo>(VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO);
    info.buffer = buffer;
    return vkGetBufferDeviceAddress(context->device, &info);
}

uint64_t grown_buffer_size(uint64_t current, uint64_t needed) {
    if (current >= needed && current > 0) return current;
    // A slot of 300 bytes that needs 1000 goes to 600 and then 1200. An empty slot that needs 0
    // still gets 256, as Buffer refuses a size of zero.
    uint64_t size = current > 0 ? current : 256;
    while (size < needed) size *= 2;
    return size;
}

// Growth destroys the old buffer, so the device must have finished with it, and descriptor sets or
// addresses that refer to it must be renewed. A buffer that is large enough is returned as it is,
// whatever `usage` and `preferred` say.
Buffer& ensure_buffer_capacity(VulkanContext& context, uint32_t usage, std::unique_ptr<Buffer>& slot,
                               uint64_t needed, uint32_t preferred) {
    if (slot && slot->size >= needed) return *slot;
    const uint64_t size = grown_buffer_size(slot ? slot->size : 0, needed);
    auto grown = std::make_unique<Buffer>(context, size, usage, kHostVisibleCoherent, preferred);
    slot = std::move(grown);  // the old buffer goes only once the new one exists
    return *slot;
}

}  // namespace qaro::vulkan
