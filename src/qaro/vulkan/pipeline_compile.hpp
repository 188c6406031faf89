#pragma once
// Compute pipelines that a user can interrupt while they compile. A software
// device compiles a large program twice: when the pipeline is created (its
// intermediate form) and, lavapipe's larger part, into machine code on the
// first dispatch (LLVM, up to minutes for the vegetation-volume programs on a
// cold shader cache). Neither can be stopped once begun. So the pipeline is
// created on a worker thread, and then given a dispatch of no workgroups on
// objects of its own, which compiles it; the calling thread looks for an
// interrupt every 50 ms throughout. On an interrupt the call leaves at once
// and the compile finishes in the background, then destroys what it took
// over: the shader module and pipeline layout while the pipeline is created,
// the pipeline itself during the warm-up dispatch (the caller's handles are
// set null). Later submissions wait, interruptibly, for such a warm-up to
// leave the queue, and the device is destroyed only after it has ended.
#include <vulkan/vulkan.h>

namespace qaro::vulkan {

class VulkanContext;
struct PipelineDescription;

// vkCreateComputePipelines of one pipeline (no pipeline cache) of `module`'s
// `entry` on `layout`, whose set 0 is laid out as `shape` describes, then its
// warm-up dispatch; returns the creation's result. Throws whatever the
// interrupt poll throws, after handing over what the compile still uses.
VkResult create_compute_pipeline_interruptibly(VulkanContext& context, const PipelineDescription& shape,
                                               VkShaderModule& module, VkPipelineLayout& layout, const char* entry,
                                               const VkSpecializationInfo* specialization, VkPipeline& pipeline);

// Returns once no warm-up dispatch left behind by an interrupted call is on
// `device`'s queue; looks for an interrupt while it waits.
void await_abandoned_pipeline_warm_ups(VkDevice device);

// Waits until no compile left behind uses `device`, then releases the objects
// the warm-ups of `device` share; called before the device is destroyed.
void finish_pipeline_compiles(VkDevice device);

}  // namespace qaro::vulkan
