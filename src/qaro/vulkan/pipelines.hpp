#pragma once
// Compute pipelines of the backend: the SPIR-V loader, the table of every
// pipeline's file, label, entry point and layout, and the shared creation and
// destruction steps. All shader files lie beside the scene's trace shader.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qaro::vulkan {

class Buffer;
class VulkanContext;

// The file as 32-bit words; missing, empty, ragged or short files raise.
std::vector<uint32_t> load_spirv(const std::string& path);

// `file_name` in the directory of `trace_shader` (a bare trace file name gives
// the bare file name).
std::string shader_path_beside(const std::string& trace_shader, const std::string& file_name);

// One row of the pipeline table. Set 0 holds, from binding 0 without gaps, the
// top-level acceleration structure when `acceleration_structure` is set, then
// `storage_buffers` storage buffers; `push_bytes` 0 means no push constants.
struct PipelineDescription {
    const char* file;
    const char* qualifier;  // label qualifier of the vk_check messages; "" for bare labels
    const char* entry;
    bool acceleration_structure;
    uint32_t storage_buffers;
    uint32_t push_bytes;
};

struct PipelineGroup {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// The pipeline table (the trace pipeline's file is the trace shader path itself).
namespace pipeline_descriptions {
constexpr PipelineDescription trace{"", "", "main", true, 2, 4};
constexpr PipelineDescription flux{"forward_flux.spv", "flux", "main", true, 23, 0};
constexpr PipelineDescription energy_balance{"energy_balance.spv", "energy balance", "main", true, 14, 84};
constexpr PipelineDescription physiology{"physiology.spv", "physiology", "main", false, 29, 24};
constexpr PipelineDescription energy_balance_process{"energy_balance_process.spv", "energy balance process", "main", false, 15, 20};
constexpr PipelineDescription photosynthesis_process{"photosynthesis_process.spv", "photosynthesis process", "main", false, 30, 24};
constexpr PipelineDescription sif_process{"sif_process.spv", "SIF process", "main", false, 9, 16};
constexpr PipelineDescription sif_source_assembly{"sif_source_assembly.spv", "SIF assembly", "main", false, 18, 28};
constexpr PipelineDescription microwave{"microwave_wavefront.spv", "microwave", "main", true, 19, 64};
constexpr PipelineDescription turbid_leaf_rrt{"turbid_leaf_rrt.spv", "turbid leaf rrt", "main", true, 31, 84};
constexpr PipelineDescription turbid_radiation_assemble{"turbid_radiation_assemble.spv", "turbid radiation assemble", "main", false, 28, 16};
constexpr PipelineDescription turbid_physiology_assemble{"turbid_physiology_assemble.spv", "turbid physiology assemble", "main", false, 7, 20};
constexpr PipelineDescription turbid_energy_balance_assemble{"turbid_energy_balance_assemble.spv", "turbid energy balance assemble", "main", false, 16, 36};
constexpr PipelineDescription joint_thermo_physiology{"joint_thermo_physiology.spv", "joint thermo physiology", "main", false, 38, 64};
constexpr PipelineDescription lidar{"lidar.spv", "lidar", "main", true, 16, 88};
// The twelve backward optical pipelines share one layout (no push constants).
constexpr PipelineDescription optical_layout{"", "optical", "", true, 30, 0};
}  // namespace pipeline_descriptions

// "name" or "name(qualifier)".
std::string vk_label(const char* call, const char* qualifier);

// Set layout and pipeline layout of a description, each created only when still null.
void create_pipeline_layouts(VkDevice device, const PipelineDescription& description, PipelineGroup& group);

// A compute pipeline from a SPIR-V file on an existing layout of
// `description`, compiled before it returns (vulkan/pipeline_compile.hpp); the
// shader module is destroyed whether or not the pipeline was made. An
// interrupt during the compile leaves the compile `layout` (then null) and throws.
VkPipeline create_compute_pipeline(VulkanContext& context, const PipelineDescription& description,
                                   VkPipelineLayout& layout, const std::string& path, const char* entry,
                                   const VkSpecializationInfo* specialization = nullptr);

// The common creation steps: layouts into the group as soon as they exist, then
// the pipeline of `description.file` beside the trace shader (or `file_path` when given).
void create_pipeline_group(VulkanContext& context, const PipelineDescription& description,
                           const std::string& trace_shader, PipelineGroup& group, const std::string& file_path = "");

// Pipeline, pipeline layout, set layout (each when not null); all set null.
void destroy_pipeline_group(VkDevice device, PipelineGroup& group);

// One descriptor pool holding exactly one set of a description's layout, destroyed with
// the object (also when an exception leaves the run).
class SingleSetPool {
public:
    SingleSetPool(VkDevice device, const PipelineDescription& description, VkDescriptorSetLayout layout);
    ~SingleSetPool();
    SingleSetPool(const SingleSetPool&) = delete;
    SingleSetPool& operator=(const SingleSetPool&) = delete;
    VkDescriptorSet set = VK_NULL_HANDLE;

private:
    VkDevice device_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// Writes every binding of a set in one vkUpdateDescriptorSets call: the
// acceleration structure at binding 0 when `tlas` is not null, then each buffer
// at offset 0, in order: whole, or its first `ranges[k]` bytes when given and
// non-zero (a grown workspace buffer whose shader reads its content length).
void write_descriptor_set(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                          const std::vector<const Buffer*>& buffers, const std::vector<uint64_t>& ranges = {});

}  // namespace qaro::vulkan
