// One lookup in a resident field: the pinned "turbid_field_lookup" kernel on a
// single workgroup, its 16-byte answer read back.
#include <cstring>
#include <stdexcept>

#include "turbid/turbid_device_records.hpp"
#include "turbid_kernel_digests.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/turbid_field_kernel_call.hpp"
#include "vulkan/turbid_field_kernels.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

namespace {

// Byte layout of the push constants: position at 0, zero0 at 12, normal at 16, zero1 at 28, then
// the four integers at 32, 36, 40 and 44. The fillers keep normal on a 16-byte boundary.
struct LookupPush {
    float position[3];
    uint32_t zero0;
    float normal[3];
    uint32_t zero1;
    uint32_t owner_count;
    uint32_t cell_count;
    uint32_t kind;
    uint32_t owner_index;
};
// The same size declares the push-constant range and is pushed at dispatch, so a changed field has
// to stop the build here.
static_assert(sizeof(LookupPush) == 48);

}  // namespace

TurbidFieldLookupResult lookup_turbid_field_vulkan(vulkan::VulkanContext& context, const std::string& path,
                                                   const vulkan::Buffer& cells, const vulkan::Buffer& bounds,
                                                   const vulkan::Buffer& bins, uint32_t owner_count,
                                                   uint32_t cell_count, uint32_t owner_index, const float* position,
                                                   const float* normal, TurbidFieldSourceKind kind) {
    // Declared before the call object, so it is destroyed after the descriptor set that refers to
    // it. Coherent memory needs no explicit invalidate before the host reads the answer.
    vulkan::Buffer output(context, sizeof(DeviceLookup), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          vulkan::kHostVisibleCoherent);
    const vulkan::TurbidFieldKernelCall call(context, path, "turbid_field_lookup",
                                             vulkan::turbid_kernel_digests::turbid_field_lookup, sizeof(LookupPush),
                                             {&cells, &bounds, &bins, &output});
    // Zeroing the whole struct also sets the two fillers, which no later line writes.
    LookupPush push{};
    std::memcpy(push.position, position, sizeof push.position);
    std::memcpy(push.normal, normal, sizeof push.normal);
    push.owner_count = owner_count;
    push.cell_count = cell_count;
    push.kind = static_cast<uint32_t>(kind);
    push.owner_index = owner_index;
    const vulkan::TurbidKernelBinding kernel = call.binding();
    // Captures by reference, so it may only run while kernel and push are alive. The barrier makes
    // the shader's write to output visible to the download below.
    auto record_turbid_field_lookup_dispatch = [&](VkCommandBuffer cmd) {
        vulkan::record_turbid_dispatch(cmd, kernel, &push, sizeof push, 1, vulkan::TurbidBarrier::compute_to_host);
    };
    context.immediate_submit(record_turbid_field_lookup_dispatch);
    DeviceLookup answer;
    output.download(&answer, sizeof answer);
    // A zero found flag is the sole sign of a miss; value and depths are then dropped and the
    // caller gets an exception.
    if (answer.found == 0)
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    return {answer.value, answer.matched_depth, answer.fallback_depth};
}

}  // namespace qaro::backend
