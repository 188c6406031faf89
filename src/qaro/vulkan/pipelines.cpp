/*
 * Builds compute pipelines from rows of the pipeline table and fills the descriptor sets they
 * read. create_pipeline_group makes the set layout, then the pipeline layout that refers to it,
 * then the pipeline from its SPIR-V words. Layout creation, SingleSetPool and write_descriptor_set
 * each work out the bindings for themselves, so they must agree on the acceleration structure
 * first, then the storage buffers. Handles go straight into the PipelineGroup, so
 * destroy_pipeline_group can release a partly built one.
 */
#include "vulkan/pipelines.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vulkan/buffer.hpp"
#include "vulkan/pipeline_compile.hpp"
#include "vulkan/vk_check.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

std::vector<uint32_t> load_spirv(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("Vulkan shader not found: " + path);
    const std::streamoff size = file.tellg();
    // A failed tellg gives -1 and is rejected here along with the empty file. A SPIR-V word is
    // four bytes, so 20 bytes give 5 words while 22 bytes are refused rather than cut short.
    if (size < 1 || size % 4 != 0) throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<uint32_t> words(static_cast<size_t>(size) / 4);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(words.data()), size);
    if (file.gcount() != size) throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    return words;
}

std::string shader_path_beside(const std::string& trace_shader, const std::string& file_name) {
    return (std::filesystem::path(trace_shader).parent_path() / file_name).string();
}

std::string vk_label(const char* call, const char* qualifier) {
    if (qualifier == nullptr || *qualifier == '\0') return call;
    return std::string(call) + "(" + qualifier + ")";
}

void create_pipeline_layouts(VkDevice device, const PipelineDescription& description, PipelineGroup& group) {
    // A handle that is already set is kept, so a group whose pipeline layout went to an
    // interrupted compile gets only that layout again, on the set layout it still owns.
    if (group.set_layout == VK_NULL_HANDLE) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        // For the trace row this is 2 + 1 = 3: binding 0 is the acceleration structure, bindings 1
        // and 2 are storage buffers. Without an acceleration structure the buffers start at 0.
        const uint32_t total = description.storage_buffers + (description.acceleration_structure ? 1 : 0);
        for (uint32_t b = 0; b < total; ++b) {
            VkDescriptorSetLayoutBinding binding{};
            binding.binding = b;
            binding.descriptorType = (description.acceleration_structure && b == 0)
                                         ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR
                                         : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            binding.descriptorCount = 1;
            binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
            bindings.push_back(binding);
        }
        auto info = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        info.bindingCount = total;
        info.pBindings = bindings.data();
        vk_check(vkCreateDescriptorSetLayout(device, &info, nullptr, &group.set_layout),
                 vk_label("vkCreateDescriptorSetLayout", description.qualifier));
    }
    if (group.layout == VK_NULL_HANDLE) {
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, description.push_bytes};
        auto info = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        info.setLayoutCount = 1;
        info.pSetLayouts = &group.set_layout;
        // Vulkan does not allow a push constant range of size 0, so a row with push_bytes 0 passes
        // no range at all.
        info.pushConstantRangeCount = description.push_bytes > 0 ? 1 : 0;
        info.pPushConstantRanges = description.push_bytes > 0 ? &range : nullptr;
        vk_check(vkCreatePipelineLayout(device, &info, nullptr, &group.layout),
                 vk_label("vkCreatePipelineLayout", description.qualifier));
    }
}

VkPipeline create_compute_pipeline(VulkanContext& context, const PipelineDescription& description,
                                   VkPipelineLayout& layout, const std::string& path, const char* entry,
                                   const VkSpecializationInfo* specialization) {
    const VkDevice device = context.device;
    const char* qualifier = description.qualifier;
    // The file is read before any Vulkan object is made here, so a missing or malformed shader
    // throws with nothing to release.
    const std::vector<uint32_t> words = load_spirv(path);
    auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    module_info.codeSize = words.size() * sizeof(uint32_t);
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vk_check(vkCreateShaderModule(device, &module_info, nullptr, &module), vk_label("vkCreateShaderModule", qualifier));
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult made =
        create_compute_pipeline_interruptibly(context, description, module, layout, entry, specialization, pipeline);
    // Vulkan needs the module only while the pipeline is created. Destroying it before the result
    // is checked releases it after a failed creation too.
    vkDestroyShaderModule(device, module, nullptr);
    vk_check(made, vk_label("vkCreateComputePipelines", qualifier));
    return pipeline;
}

void create_pipeline_group(VulkanContext& context, const PipelineDescription& description,
                           const std::string& trace_shader, PipelineGroup& group, const std::string& file_path) {
    // Layouts must come first: the pipeline is created on group.layout, and an interrupt during
    // the compile can set that member null through the reference.
    create_pipeline_layouts(context.device, description, group);
    const std::string path = file_path.empty() ? shader_path_beside(trace_shader, description.file) : file_path;
    group.pipeline = create_compute_pipeline(context, description, group.layout, path, description.entry);
}

void destroy_pipeline_group(VkDevice device, PipelineGroup& group) {
    if (group.pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, group.pipeline, nullptr);
    if (group.layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, group.layout, nullptr);
    if (group.set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, group.set_layout, nullptr);
    group = PipelineGroup{};
}

SingleSetPool::SingleSetPool(VkDevice device, const PipelineDescription& description, VkDescriptorSetLayout layout)
    : device_(device) {
    std::vector<VkDescriptorPoolSize> sizes;
    // A pool size with a count of 0 is not valid in Vulkan, so a kind the row does not use is left
    // out. The flux row gives 1 acceleration structure and 23 storage buffers.
    if (description.acceleration_structure) sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1});
    if (description.storage_buffers > 0) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, description.storage_buffers});
    auto info = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = 1;
    info.poolSizeCount = static_cast<uint32_t>(sizes.size());
    info.pPoolSizes = sizes.data();
    vk_check(vkCreateDescriptorPool(device, &info, nullptr, &pool_), vk_label("vkCreateDescriptorPool", description.qualifier));
    auto alloc = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = pool_;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    const VkResult allocated = vkAllocateDescriptorSets(device, &alloc, &set);
    // The destructor does not run for an object whose constructor throws, so the pool has to be
    // destroyed here before the check reports the failure.
    if (allocated != VK_SUCCESS) vkDestroyDescriptorPool(device, pool_, nullptr);
    vk_check(allocated, vk_label("vkAllocateDescriptorSets", description.qualifier));
}

SingleSetPool::~SingleSetPool() { vkDestroyDescriptorPool(device_, pool_, nullptr); }

void write_descriptor_set(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                          const std::vector<const Buffer*>& buffers, const std::vector<uint64_t>& ranges) {
    auto as_info = vk_struct<VkWriteDescriptorSetAccelerationStructureKHR>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR);
    as_info.accelerationStructureCount = 1;
    as_info.pAccelerationStructures = &tlas;
    // Sized once up front, because each buffer write keeps a pointer into this vector; growing it
    // in the loop could leave earlier pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes;
    // Counts up over both kinds: with a tlas, buffer k lands at binding k + 1, without one at k.
    // The caller's tlas and buffer order must therefore match the layout the set was allocated
    // from.
    uint32_t binding = 0;
    if (tlas != VK_NULL_HANDLE) {
        auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.pNext = &as_info;
        w.dstSet = set;
        w.dstBinding = binding++;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        writes.push_back(w);
    }
    for (size_t k = 0; k < buffers.size(); ++k) {
        // ranges may be shorter than buffers. With three buffers and ranges {0, 256}, the first
        // and third are bound whole and the second only for its first 256 bytes.
        const VkDeviceSize range = k < ranges.size() && ranges[k] > 0 ? ranges[k] : VK_WHOLE_SIZE;
        infos[k] = VkDescriptorBufferInfo{buffers[k]->buffer, 0, range};
        auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstSet = set;
        w.dstBinding = binding++;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[k];
        writes.push_back(w);
    }
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

}  // namespace qaro::vulkan
