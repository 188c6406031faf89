#pragma once
// Shared steps of the element-wise process runs (no ray tracing): per-call
// storage buffers of 32-bit values, typed transfers, the pipeline created on
// first use and one recorded dispatch of 128-invocation workgroups that ends with
// a shader-write -> host-read barrier.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"

namespace qaro::vulkan {

class VulkanContext;

constexpr uint32_t kElementWorkgroupSize = 128;

// One host-visible coherent storage buffer per entry, each holding `counts[k]`
// 32-bit values (at least one).
std::vector<Buffer> make_element_buffers(VulkanContext& context, const std::vector<uint64_t>& counts);

// The buffers as the descriptor writer takes them, binding k = buffer k.
std::vector<const Buffer*> buffer_pointers(const std::vector<Buffer>& buffers);

template <typename T>
void upload_values(Buffer& buffer, const T* values, uint64_t count) {
    if (count > 0) buffer.upload(values, count * sizeof(T));
}

template <typename T>
void upload_values(Buffer& buffer, const std::vector<T>& values) {
    upload_values(buffer, values.data(), values.size());
}

// Zeroes the whole buffer.
void zero_buffer(Buffer& buffer);

template <typename T>
std::vector<T> download_values(const Buffer& buffer, uint64_t count) {
    std::vector<T> values(count);
    if (count > 0) buffer.download(values.data(), count * sizeof(T));
    return values;
}

// Non-zero 32-bit flags as bytes 0 or 1.
std::vector<uint8_t> download_flags(const Buffer& buffer, uint64_t count);

// Bytes widened to 32-bit values, value kept.
std::vector<uint32_t> widen_bytes(const uint8_t* values, uint64_t count);

// The pipeline of `description` beside the trace shader, created when `group` has none.
void ensure_pipeline(VulkanContext& context, const PipelineDescription& description, const std::string& trace_shader,
                     PipelineGroup& group);

// A description with another label qualifier (same layout), for runs whose descriptor
// labels name a workspace or a process rather than the pipeline.
PipelineDescription relabelled(const PipelineDescription& description, const char* qualifier);

// Binds the pipeline and the set, pushes the block and dispatches `items`
// invocations (over y beyond 65,535 workgroups).
void record_element_dispatch(VkCommandBuffer cmd, const PipelineGroup& group, VkDescriptorSet set, const void* push,
                             uint32_t push_bytes, uint64_t items);

// Compute-shader writes made visible to the next compute pass (reads and writes).
void record_compute_to_compute_barrier(VkCommandBuffer cmd);

// One submission of a single element dispatch followed by the shader-write ->
// host-read barrier, waited for.
void submit_element_dispatch(VulkanContext& context, const PipelineGroup& group, VkDescriptorSet set,
                             const void* push, uint32_t push_bytes, uint64_t items);

}  // namespace qaro::vulkan
