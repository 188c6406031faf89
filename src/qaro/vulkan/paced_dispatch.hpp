#pragma once
// Item-per-invocation runs (one ray, sample or pulse per invocation) in paced
// submissions: each submission dispatches the items [first, first + count) after
// the writes of the submissions before it, so the shaders that add into shared
// tallies see what came before.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/submission_pacing.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

// `Push` holds first_item and item_count, and the row width of the dispatch
// grid at `width` (the shaders' item index needs it); the shader's workgroups
// have `local_size` invocations.
template <typename Push>
void submit_paced_item_dispatches(VulkanContext& context, const PipelineGroup& group, VkDescriptorSet set,
                                  Push& push, uint32_t Push::*width, uint32_t local_size, uint64_t total,
                                  uint64_t first_submission) {
    SubmissionPacer pacer(first_submission, (uint64_t{1} << 32) - 1);
    run_paced_submissions(total, pacer, [&](uint64_t first, uint64_t count) {
        const DispatchGrid grid = dispatch_grid(count, local_size);
        push.*width = grid.groups_x;
        push.first_item = static_cast<uint32_t>(first);
        push.item_count = static_cast<uint32_t>(count);
        context.immediate_submit([&](VkCommandBuffer cmd) {
            record_compute_to_compute_barrier(cmd);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &set, 0, nullptr);
            vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            record_dispatch(cmd, grid);
            record_compute_to_host_barrier(cmd);
        });
    });
}

}  // namespace qaro::vulkan
