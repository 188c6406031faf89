#pragma once
// The Vulkan leaf processes that need no scene geometry: static photosynthesis,
// SIF finalisation and SIF source assembly. Each takes the scene's context and
// its lazily created pipeline, runs one submission and keeps nothing else.
#include <string>

#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "vulkan/pipelines.hpp"

namespace qaro::vulkan {

class VulkanContext;

backend::PhotosynthesisProcessResult execute_photosynthesis_process_static_vulkan(
    VulkanContext& context, PipelineGroup& pipeline, const std::string& trace_shader,
    const backend::PhotosynthesisProcessRequestView& request);

backend::SifProcessResult finalize_sif_process_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                      const std::string& trace_shader,
                                                      const backend::SifProcessRequestView& request);

backend::SifSourceAssemblyResult assemble_sif_source_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                            const std::string& trace_shader,
                                                            const backend::SifSourceAssemblyRequestView& request);

}  // namespace qaro::vulkan
