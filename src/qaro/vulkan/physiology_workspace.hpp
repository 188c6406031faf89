#pragma once
// The reusable half of the Vulkan physiology solve: the 29 device buffers and
// the descriptor set of one request shape, executed once per solve. Static
// inputs reach the device on the first execution only, so a coupling loop moves
// APAR, temperatures and the two absorbed fluxes per solve.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/pipelines.hpp"

namespace qaro::vulkan {

class VulkanContext;

class PhysiologyVulkanWorkspace {
public:
    // `pipeline` is borrowed (created beforehand by the caller).
    PhysiologyVulkanWorkspace(VulkanContext& context, const PipelineGroup& pipeline, uint64_t n_elements,
                              uint64_t n_apar);
    ~PhysiologyVulkanWorkspace();
    PhysiologyVulkanWorkspace(const PhysiologyVulkanWorkspace&) = delete;
    PhysiologyVulkanWorkspace& operator=(const PhysiologyVulkanWorkspace&) = delete;

    backend::PhysiologyResult execute(const backend::PhysiologyRequestView& request);

    VulkanContext* context = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint64_t n_elements = 0;
    uint64_t n_apar = 0;
    std::vector<Buffer> buffers;
    std::unique_ptr<SingleSetPool> descriptors;
    bool initialised = false;
    bool energy_balance_mode = false;

private:
    void check_shape(const backend::PhysiologyRequestView& request) const;
    void upload_static_inputs(const backend::PhysiologyRequestView& request, const std::vector<float>& zeros);
};

// APAR value count of a request: n_elements x n_bands with the "APAR" overflow check.
uint64_t physiology_apar_count(const backend::PhysiologyRequestView& request);

// A complete solve on a workspace that lives for the call.
backend::PhysiologyResult solve_physiology_vulkan(VulkanContext& context, PipelineGroup& pipeline,
                                                  const std::string& trace_shader,
                                                  const backend::PhysiologyRequestView& request);

}  // namespace qaro::vulkan
