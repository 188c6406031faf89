// The Vulkan scene's compute pipelines: created at first use from the SPIR-V
// files beside the trace shader, destroyed with the scene in the order the
// groups are declared.
#include <stdexcept>
#include <string>

#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

// Indexed by the variant number, so entry i is 4 shifted left by i, and the value becomes part of
// the shader file name.
constexpr int kOpticalBandCounts[6] = {4, 8, 16, 32, 64, 128};

// Takes the handle by reference and leaves it null, so a second call on the same slot does nothing
// and a null test elsewhere sees it as not made.
void destroy_pipeline(VkDevice device, VkPipeline& pipeline) {
    if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    pipeline = VK_NULL_HANDLE;
}

}  // namespace

// Makes whatever part of the trace group a failed earlier attempt left missing.
void VulkanSceneManager::create_trace_pipeline() {
    // The two halves are tested separately: if the group was made but the descriptor pool threw,
    // the next call makes only the pool. The group comes first because the pool is built from its
    // set layout.
    if (trace_pipeline.group.pipeline == VK_NULL_HANDLE)
        create_pipeline_group(context, pipeline_descriptions::trace, trace_shader, trace_pipeline.group, trace_shader);
    if (!trace_pipeline.descriptors)
        trace_pipeline.descriptors =
            std::make_unique<SingleSetPool>(context.device, pipeline_descriptions::trace, trace_pipeline.group.set_layout);
}

bool VulkanSceneManager::has_trace_pipeline() const {
    // Both halves must exist; a pipeline left without its pool by a failed attempt counts as
    // missing.
    return trace_pipeline.group.pipeline != VK_NULL_HANDLE && trace_pipeline.descriptors != nullptr;
}

void VulkanSceneManager::create_pipeline(const PipelineDescription& description, PipelineGroup& group) {
    create_pipeline_group(context, description, trace_shader, group);
}

// The band count picks the SPIR-V file, and the turbid flag picks the entry point and the array
// that holds the result. Variant 2 with turbid set loads backward_optical_16.spv, enters at
// backwardOpticalTurbid and lands in turbid[2].
void VulkanSceneManager::create_optical_pipeline(uint64_t variant, bool turbid) {
    // The variant is unsigned, so this one test bounds it for the table and both arrays, before
    // any Vulkan object is made.
    if (variant > 5) throw std::out_of_range("Vulkan optical pipeline index is invalid");
    create_pipeline_layouts(context.device, pipeline_descriptions::optical_layout, optical_pipelines.shared);
    const std::string file = "backward_optical_" + std::to_string(kOpticalBandCounts[variant]) + ".spv";
    VkPipeline& slot = turbid ? optical_pipelines.turbid[variant] : optical_pipelines.plain[variant];
    slot = create_compute_pipeline(context, pipeline_descriptions::optical_layout, optical_pipelines.shared.layout,
                                   shader_path_beside(trace_shader, file),
                                   turbid ? "backwardOpticalTurbid" : "backwardOptical");
}

void VulkanSceneManager::create_flux_pipeline() {
    create_pipeline_layouts(context.device, pipeline_descriptions::flux, flux_pipelines.shared);
    const std::string path = shader_path_beside(trace_shader, pipeline_descriptions::flux.file);
    // Both flux pipelines come from the same file and entry point and differ only in
    // specialization constant 0, which is 0 for the first and 1 for the second.
    for (uint32_t k = 0; k < 2; ++k) {
        if (flux_pipelines.pipelines[k] != VK_NULL_HANDLE) continue;  // made before an interrupted compile
        const VkSpecializationMapEntry entry{0, 0, sizeof(uint32_t)};
        // The info holds pointers to entry and k, so both must stay alive until the create call
        // below returns.
        const VkSpecializationInfo info{1, &entry, sizeof(uint32_t), &k};
        flux_pipelines.pipelines[k] =
            create_compute_pipeline(context, pipeline_descriptions::flux, flux_pipelines.shared.layout, path, "main",
                                    &info);
    }
}

// The device must have finished with these pipelines; the destructor waits for it to go idle
// before calling this.
void VulkanSceneManager::destroy_pipelines() {
    const VkDevice device = context.device;
    // The pool was made from the group's set layout, so it goes before the group.
    trace_pipeline.descriptors.reset();
    destroy_pipeline_group(device, trace_pipeline.group);
    for (VkPipeline& p : optical_pipelines.plain) destroy_pipeline(device, p);
    for (VkPipeline& p : optical_pipelines.turbid) destroy_pipeline(device, p);
    destroy_pipeline_group(device, optical_pipelines.shared);
    for (VkPipeline& p : flux_pipelines.pipelines) destroy_pipeline(device, p);
    destroy_pipeline_group(device, flux_pipelines.shared);
    // The list holds pointers so that each call works on the member itself and not on a copy of
    // its handles.
    for (PipelineGroup* g :
         {&energy_balance_pipeline, &physiology_pipeline, &energy_balance_process_pipeline,
          &photosynthesis_process_pipeline, &sif_process_pipeline, &sif_source_assembly_pipeline, &microwave_pipeline,
          &turbid_state_pipeline, &turbid_leaf_rrt_pipeline, &turbid_radiation_assemble_pipeline,
          &turbid_physiology_assemble_pipeline, &turbid_energy_balance_assemble_pipeline,
          &joint_thermo_physiology_pipeline, &lidar_pipeline})
        destroy_pipeline_group(device, *g);
}

}  // namespace qaro::vulkan
