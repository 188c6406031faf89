// The scene's leaf processes without geometry: each runs on the scene's context
// with the scene's pipeline, created at first use.
#include "vulkan/leaf_processes.hpp"
#include "vulkan/physiology_workspace.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

backend::PhysiologyResult VulkanSceneManager::solve_physiology(const backend::PhysiologyRequestView& request) {
    return solve_physiology_vulkan(context, physiology_pipeline, trace_shader, request);
}

// The callee takes the pipeline by reference and fills it after validating the request, so the
// group stays with the scene between calls.
backend::PhotosynthesisProcessResult VulkanSceneManager::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& request) {
    return execute_photosynthesis_process_static_vulkan(context, photosynthesis_process_pipeline, trace_shader,
                                                        request);
}

// Finalization has a pipeline member separate from that of the source assembly, since the two
// kernels bind different sets of buffers.
backend::SifProcessResult VulkanSceneManager::finalize_sif_process(const backend::SifProcessRequestView& request) {
    return finalize_sif_process_vulkan(context, sif_process_pipeline, trace_shader, request);
}

// The request's counts are checked in the callee. Its buffers last for one call, so inputs are
// uploaded again each time.
backend::SifSourceAssemblyResult VulkanSceneManager::assemble_sif_source(
    const backend::SifSourceAssemblyRequestView& request) {
    return assemble_sif_source_vulkan(context, sif_source_assembly_pipeline, trace_shader, request);
}

}  // namespace qaro::vulkan
