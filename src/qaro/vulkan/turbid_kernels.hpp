#pragma once
// What every Turbid compute program on the Vulkan backend is built from: its
// SPIR-V file read with the size and magic checks, one descriptor set of storage
// buffers, one push-constant range, a compute pipeline with entry "main", and a
// descriptor pool for one set. Each caller brings its own check function and
// labels, so the sampler and the resident kernels keep their own messages.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qaro::vulkan {

class Buffer;
class VulkanContext;

enum class SpirvFileStatus { missing, invalid, valid };

// Reads a SPIR-V file whole: missing when it cannot be opened; invalid when it is
// shorter than 20 bytes, not a multiple of 4 bytes, unreadable or without the
// SPIR-V magic number; `bytes` holds the file only when valid.
SpirvFileStatus read_spirv_file(const std::string& path, std::vector<uint8_t>& bytes);

// The file's bytes as 32-bit words (native order).
std::vector<uint32_t> spirv_words(const std::vector<uint8_t>& bytes);

// Throws for any result but VK_SUCCESS; `label` names the call.
using TurbidVkCheck = void (*)(VkResult result, const char* label);

// Labels of the create and allocate calls, in call order.
struct TurbidKernelLabels {
    const char* set_layout;
    const char* pipeline_layout;
    const char* shader_module;
    const char* pipeline;
    const char* pool;
    const char* set;
};

// The Vulkan objects of one kernel call; the destructor destroys, each when not
// null, the pool (with its set), the pipeline, the pipeline layout and the set
// layout, in that order.
struct TurbidKernelObjects {
    explicit TurbidKernelObjects(VkDevice d) : device(d) {}
    ~TurbidKernelObjects();
    TurbidKernelObjects(const TurbidKernelObjects&) = delete;
    TurbidKernelObjects& operator=(const TurbidKernelObjects&) = delete;

    VkDevice device;
    uint32_t bindings = 0;  // storage buffers of set 0
    uint32_t push_bytes = 0;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
};

// Set layout of `bindings` storage buffers (bindings 0 .. n - 1, compute stage)
// and a pipeline layout with one `push_bytes` compute push-constant range.
void create_turbid_layouts(TurbidKernelObjects& objects, uint32_t bindings, uint32_t push_bytes, TurbidVkCheck check,
                           const TurbidKernelLabels& labels);

// Compute pipeline of `words` on the objects' layout, no pipeline cache; the
// shader module is destroyed right after the pipeline call, before its result
// is examined. An interrupt during the compile leaves the compile the layout
// (then null) and throws.
void create_turbid_pipeline(VulkanContext& context, TurbidKernelObjects& objects, const std::vector<uint32_t>& words,
                            TurbidVkCheck check, const TurbidKernelLabels& labels);

// A pool for one set of `bindings` storage buffers into `objects.pool`, and the
// set allocated from it with `set_layout`.
VkDescriptorSet create_turbid_descriptor_set(TurbidKernelObjects& objects, VkDescriptorSetLayout set_layout,
                                             uint32_t bindings, TurbidVkCheck check, const TurbidKernelLabels& labels);

// Buffer i to binding i, offset 0, whole size, in one update.
void write_storage_buffer_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);

}  // namespace qaro::vulkan
