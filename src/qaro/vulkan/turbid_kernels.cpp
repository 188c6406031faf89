/*
 * Reads SPIR-V files and builds the Vulkan objects that run them as compute kernels over storage
 * buffers. Layouts come first and record the binding count and push size that the pipeline step
 * reads back; the descriptor set is allocated next and then filled with buffers. Handles gather in
 * one TurbidKernelObjects, whose destructor releases whatever was made, even after a failure
 * half-way. Errors go through the caller's check function, which must throw, since the code after
 * each check assumes success.
 */
#include "vulkan/turbid_kernels.hpp"

#include <cstring>
#include <fstream>

#include "vulkan/buffer.hpp"
#include "vulkan/pipeline_compile.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {

namespace {

constexpr uint8_t kSpirvMagic[4] = {0x03, 0x02, 0x23, 0x07};  // 0x07230203, little-endian

// A failed create leaves no handle for the destructor to destroy.
template <typename Handle>
VkResult created(VkResult result, Handle& handle) {
    if (result != VK_SUCCESS) handle = VK_NULL_HANDLE;
    return result;
}

}  // namespace

// The output is cleared at once and filled only after the last test, so a failed read never leaves
// old or partial bytes behind.
SpirvFileStatus read_spirv_file(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // Opening at the end lets tellg give the file size; seekg(0) must follow before reading.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file.is_open() || !file) return SpirvFileStatus::missing;
    const std::streamoff size = file.tellg();
    // Twenty bytes is the five-word SPIR-V header. A file of 22 bytes fails the multiple-of-4
    // test, 24 passes, and a failed tellg, which gives -1, is caught by the first test.
    if (size < 20 || size % 4 != 0) return SpirvFileStatus::invalid;
    std::vector<uint8_t> content(static_cast<size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(content.data()), size);
    // Catches a file that yields fewer bytes than the size measured before.
    if (!file || file.gcount() != size) return SpirvFileStatus::invalid;
    if (std::memcmp(content.data(), kSpirvMagic, 4) != 0) return SpirvFileStatus::invalid;
    bytes = std::move(content);
    return SpirvFileStatus::valid;
}

std::vector<uint32_t> spirv_words(const std::vector<uint8_t>& bytes) {
    // The division rounds down: 10 bytes would give 2 words and drop the last 2 bytes. Files
    // accepted by read_spirv_file divide evenly.
    std::vector<uint32_t> words(bytes.size() / 4);
    // Copying avoids reading the byte array through a uint32_t pointer, and the guard keeps null
    // pointers of empty vectors away from memcpy.
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The device must still exist, and no submitted work may still be using these handles.
TurbidKernelObjects::~TurbidKernelObjects() {
    if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

void create_turbid_layouts(TurbidKernelObjects& objects, uint32_t bindings, uint32_t push_bytes, TurbidVkCheck check,
                           const TurbidKernelLabels& labels) {
    // Kept because create_turbid_pipeline describes the shader's interface from these two values,
    // so this function has to run before it.
    objects.bindings = bindings;
    objects.push_bytes = push_bytes;
    std::vector<VkDescriptorSetLayoutBinding> entries(bindings);
    for (uint32_t b = 0; b < bindings; ++b)
        entries[b] = {b, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    set_info.bindingCount = bindings;
    set_info.pBindings = entries.data();
    // created runs while the arguments are evaluated, so a failed handle is already null when
    // check throws and the destructor skips it.
    check(created(vkCreateDescriptorSetLayout(objects.device, &set_info, nullptr, &objects.set_layout),
                  objects.set_layout),
          labels.set_layout);
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    auto layout_info = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &objects.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    check(created(vkCreatePipelineLayout(objects.device, &layout_info, nullptr, &objects.layout), objects.layout),
          labels.pipeline_layout);
}

void create_turbid_pipeline(VulkanContext& context, TurbidKernelObjects& objects, const std::vector<uint32_t>& words,
                            TurbidVkCheck check, const TurbidKernelLabels& labels) {
    auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan takes the code size in bytes although pCode points to words.
    module_info.codeSize = words.size() * sizeof(uint32_t);
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check(vkCreateShaderModule(objects.device, &module_info, nullptr, &module), labels.shader_module);
    const PipelineDescription shape{"", "", "main", false, objects.bindings, objects.push_bytes};
    // The result is held, not checked at once: check throws on failure, and the module, which
    // objects does not own, has to be destroyed first.
    const VkResult made = created(
        create_compute_pipeline_interruptibly(context, shape, module, objects.layout, "main", nullptr, objects.pipeline),
        objects.pipeline);
    vkDestroyShaderModule(objects.device, module, nullptr);
    check(made, labels.pipeline);
}

VkDescriptorSet create_turbid_descriptor_set(TurbidKernelObjects& objects, VkDescriptorSetLayout set_layout,
                                             uint32_t bindings, TurbidVkCheck check, const TurbidKernelLabels& labels) {
    // Descriptors for exactly one set: with 4 bindings the pool holds 4, and a second set could
    // not be allocated from it.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bindings};
    auto pool_info = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check(created(vkCreateDescriptorPool(objects.device, &pool_info, nullptr, &objects.pool), objects.pool),
          labels.pool);
    auto alloc = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = objects.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // If allocation fails, check throws before the null set can be returned; the pool is already
    // in objects and is released there.
    check(vkAllocateDescriptorSets(objects.device, &alloc, &set), labels.set);
    return set;
}

void write_storage_buffer_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    // Both vectors get their full size up front, so the pBufferInfo pointers into infos stay valid
    // until the update call.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        infos[i] = {buffers[i]->buffer, 0, VK_WHOLE_SIZE};
        writes[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    // Has to happen before the set is bound for a dispatch. The set refers to the buffers without
    // owning them, so they must outlive its use.
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

}  // namespace qaro::vulkan
