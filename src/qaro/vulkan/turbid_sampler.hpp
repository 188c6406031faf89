#pragma once
// The Vulkan leaf-area sampler: the shared sampling loop with candidates drawn
// by a compute shader read from a SPIR-V file the caller names (not pinned).
// The file must hold a compute shader with the sampler's entry point and
// buffers before anything is dispatched, and every downloaded candidate is
// verified on the host as on the other backends.
#include <vulkan/vulkan.h>

#include <string>

#include "turbid/turbid_domain_build.hpp"
#include "turbid/turbid_sampling.hpp"

namespace qaro::vulkan {
class VulkanContext;
}  // namespace qaro::vulkan

namespace qaro::backend {

// Builds a compute pipeline from `shader_path` (before the request is read),
// draws the pool of `request`, and destroys the pipeline again.
TurbidSamplingDebugResult debug_turbid_samples_vulkan(vulkan::VulkanContext& context, const std::string& shader_path,
                                                      const TurbidSamplingDebugRequest& request);

// The sampler above on one context and shader file, as the domain builds take
// it; the file is read and checked here, whether or not the sampler then runs.
TurbidPoolSampler vulkan_turbid_pool_sampler(vulkan::VulkanContext& context, const std::string& shader_path);

// Throws std::runtime_error "Vulkan Turbid sampling: <label> failed (<result>)".
void check_vk_sampling(VkResult result, const char* label);

}  // namespace qaro::backend
