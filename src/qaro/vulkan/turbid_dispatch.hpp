#pragma once
// The one way every Turbid kernel dispatch is recorded: bind the pipeline and
// its single descriptor set, push the block, dispatch 128 invocations per
// workgroup over `items` work items, then one global barrier.
//
// Up to the group limit (65,535, the least maxComputeWorkGroupCount any device
// offers) a dispatch is ceil(items / 128) groups along x, never fewer than one.
// Beyond it the groups wrap into rows along y; a kernel forms its linear item
// index from gl_NumWorkGroups.x (shaders/dispatch_index.glsl) and skips every
// index at or past its item count. Tests lower the limit to split small dispatches.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "vulkan/dispatch.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

constexpr uint32_t kTurbidLocalSize = 128;

// Current groups-per-row limit of Turbid dispatches (65,535 unless a test lowered it).
uint32_t turbid_group_limit();

// Test knob: lowers the row limit while it lives, restores the previous one after.
class ScopedTurbidGroupLimit {
public:
    explicit ScopedTurbidGroupLimit(uint32_t limit);
    ~ScopedTurbidGroupLimit();
    ScopedTurbidGroupLimit(const ScopedTurbidGroupLimit&) = delete;
    ScopedTurbidGroupLimit& operator=(const ScopedTurbidGroupLimit&) = delete;

private:
    uint32_t previous_;
};

// Grid of a Turbid dispatch over `items` (at least one group).
DispatchGrid turbid_dispatch_grid(uint64_t items);

enum class TurbidBarrier {
    compute_to_host,     // shader writes -> host reads
    compute_to_compute,  // shader writes -> shader reads and writes, host reads
    // shader and transfer writes -> shader and transfer reads and writes, host
    // reads: between passes that mix dispatches, fills and copies
    compute_and_transfer,
};

// The pipeline, layout and set a recording binds before each dispatch.
struct TurbidKernelBinding {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

void record_turbid_barrier(VkCommandBuffer cmd, TurbidBarrier barrier);

// Bind, push `push_bytes` of `push` (compute stage, offset 0), dispatch over
// `items`, barrier.
void record_turbid_dispatch(VkCommandBuffer cmd, const TurbidKernelBinding& kernel, const void* push,
                            uint32_t push_bytes, uint64_t items, TurbidBarrier barrier);

// One submission of `record` between two compute_and_transfer barriers: ordered
// after every earlier pass and before every later one, whatever they were.
template <typename Record>
void submit_turbid_pass(VulkanContext& context, Record&& record) {
    context.immediate_submit([&](VkCommandBuffer cmd) {
        record_turbid_barrier(cmd, TurbidBarrier::compute_and_transfer);
        record(cmd);
        record_turbid_barrier(cmd, TurbidBarrier::compute_and_transfer);
    });
}

}  // namespace qaro::vulkan
