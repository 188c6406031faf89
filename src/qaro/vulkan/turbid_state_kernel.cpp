/*
 * Reduces a resident leaf state to per-owner statistics with one compute dispatch, then unpacks
 * the device records into double precision. A call makes host-visible field and output buffers,
 * builds the pipeline if the caller has none yet, binds five buffers, submits and waits, and turns
 * the downloaded moments into aggregates. The pipeline handles belong to the caller and outlive
 * the call; the field and output buffers and the descriptor pool do not. Finiteness is not checked
 * on this path: the caller passes the result to the separate check.
 */
#include "vulkan/turbid_state_kernel.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"
#include "turbid_kernel_digests.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/turbid_artifacts.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_kernels.hpp"
#include "vulkan/turbid_residency.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

namespace {

using vulkan::Buffer;
using vulkan::TurbidKernelObjects;

// Sizes both the set layout and the descriptor set, so it must equal the number of buffers written
// in the dispatch: state, convergence, owner offsets, fields and output.
constexpr uint32_t kStateBindings = 5;
constexpr vulkan::TurbidKernelLabels kStateLabels{"descriptor layout", "pipeline layout", "shader module",
                                                  "compute pipeline",  "descriptor pool", "descriptor set"};

// Copied byte for byte into the push constants, so order and width must match the shader's block;
// the last word is sent as 0 and fills the 16 bytes.
struct StatePush {
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t field_count;
    uint32_t zero;
};
static_assert(sizeof(StatePush) == 16);

// Builds the cached pipeline objects; the caller's handles are set only once all exist.
void build_state_pipeline(vulkan::VulkanContext& context, const std::string& path, VkDescriptorSetLayout& set_layout,
                          VkPipelineLayout& pipeline_layout, VkPipeline& pipeline) {
    // Holds the handles while later steps can still throw. A failed build therefore leaves the
    // caller's pipeline null, and the next call tries again from the start.
    TurbidKernelObjects objects(context.device);
    vulkan::create_turbid_layouts(objects, kStateBindings, sizeof(StatePush), check_turbid_state_vk, kStateLabels);
    const std::vector<uint32_t> words =
        read_verified_turbid_spirv(path, "turbid_state", vulkan::turbid_kernel_digests::turbid_state);
    vulkan::create_turbid_pipeline(context, objects, words, check_turbid_state_vk, kStateLabels);
    set_layout = objects.set_layout;
    pipeline_layout = objects.layout;
    pipeline = objects.pipeline;
    // Ownership has passed to the caller, so the local holder must forget the handles before it
    // goes out of scope.
    objects.set_layout = VK_NULL_HANDLE;
    objects.layout = VK_NULL_HANDLE;
    objects.pipeline = VK_NULL_HANDLE;
}

// A moment the kernel returned scaled by 2^-exponent, in double precision.
double unscaled(float value, int exponent) { return std::ldexp(static_cast<double>(value), exponent); }

// `records` points at the owner's first record, followed by one record per field in request order.
// Area, support, convergence and sunlit share are read from that first record alone, so at least
// one field is required.
TurbidStateAggregate owner_aggregate(const DeviceTurbidStateMoments* records,
                                     const std::vector<TurbidStateField>& fields) {
    TurbidStateAggregate out;
    const DeviceTurbidStateMoments& first = records[0];
    out.leaf_area = unscaled(first.leaf_area, first.area_exponent);
    out.support = first.support;
    out.converged = first.converged;
    out.p_sun = first.p_sun;
    out.fields.reserve(fields.size());
    for (size_t f = 0; f < fields.size(); ++f) {
        const DeviceTurbidStateMoments& r = records[f];
        TurbidStateFieldStatistics stats;
        stats.field = fields[f];
        stats.mean = unscaled(r.mean, r.value_exponent);
        stats.sunlit_mean = unscaled(r.sunlit_mean, r.value_exponent);
        stats.shaded_mean = unscaled(r.shaded_mean, r.value_exponent);
        // The second moment was scaled by the square, so its exponent doubles: with value_exponent
        // 3 the values were divided by 8 and their squares by 64, and ldexp by 6 restores them.
        stats.second_moment = unscaled(r.second_moment, 2 * r.value_exponent);
        // The device record holds no variance; it is derived here from the two unscaled doubles,
        // which must be set first.
        stats.variance = turbid_nonnegative_variance(stats.mean, stats.second_moment);
        out.fields.push_back(stats);
    }
    return out;
}

}  // namespace

void require_finite_turbid_reduction(const std::vector<TurbidStateAggregate>& aggregates) {
    // Comparing this way rejects NaN as well as both infinities, because a comparison with NaN is
    // false.
    const auto finite = [](double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); };
    // Area and sunlit share are tested along with each field, so when one of them is the bad value
    // the message names the owner's first field.
    for (const TurbidStateAggregate& a : aggregates)
        for (const TurbidStateFieldStatistics& s : a.fields)
            for (const double v : {a.leaf_area, a.p_sun, s.mean, s.sunlit_mean, s.shaded_mean, s.second_moment,
                                   s.variance})
                if (!finite(v))
                    throw std::runtime_error(std::string("Vulkan Turbid state reduction of ") +
                                             turbid_state_field_name(s.field) +
                                             " is not finite. No fallback was performed.");
}

void check_turbid_state_vk(VkResult result, const char* label) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string("Vulkan Turbid state: ") + label + " failed");
}

std::vector<TurbidStateAggregate> aggregate_turbid_state_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const Buffer& state, const Buffer& convergence,
    const Buffer& owner_offsets, uint32_t sample_count, uint32_t owner_count,
    const std::vector<TurbidStateField>& fields, VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout,
    VkPipeline& pipeline) {
    // The kernel indexes the 30 planes with 32-bit words.
    require_native_index(uint64_t{kTurbidStatePlaneCount} * sample_count, "Vulkan Turbid state plane");
    // Codes keep the request order, which is also the order of the records within an owner.
    std::vector<uint32_t> field_codes(fields.size());
    for (size_t f = 0; f < fields.size(); ++f) field_codes[f] = static_cast<uint32_t>(fields[f]);
    // Counted in 64 bits: 3 owners and 2 fields give 6 records, or 240 bytes of output.
    const uint64_t records = uint64_t{owner_count} * fields.size();
    Buffer field_buffer(context, 4 * field_codes.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        vulkan::kHostVisibleCoherent);
    Buffer output(context, sizeof(DeviceTurbidStateMoments) * records, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                  vulkan::kHostVisibleCoherent);
    field_buffer.upload(field_codes.data(), 4 * field_codes.size(), 0);

    // The file at `path` is read only on this branch; later calls with a built pipeline ignore the
    // path.
    if (pipeline == VK_NULL_HANDLE) build_state_pipeline(context, path, set_layout, pipeline_layout, pipeline);

    TurbidKernelObjects call(context.device);  // the descriptor pool of this call
    const VkDescriptorSet set =
        vulkan::create_turbid_descriptor_set(call, set_layout, kStateBindings, check_turbid_state_vk, kStateLabels);
    vulkan::write_storage_buffer_descriptors(context.device, set,
                                             {&state, &convergence, &owner_offsets, &field_buffer, &output});
    const StatePush push{sample_count, owner_count, static_cast<uint32_t>(fields.size()), 0};
    const vulkan::TurbidKernelBinding kernel{pipeline, pipeline_layout, set};
    auto record_turbid_state_dispatch = [&](VkCommandBuffer cmd) {
        // The barrier makes the shader's writes visible to host reads; waiting on the fence alone
        // would not guarantee that.
        vulkan::record_turbid_dispatch(cmd, kernel, &push, sizeof(push), records,
                                       vulkan::TurbidBarrier::compute_to_host);
    };
    // Returns after the fence has signalled, so the output can be read at once and the local
    // buffers may be released on return.
    context.immediate_submit(record_turbid_state_dispatch);

    std::vector<DeviceTurbidStateMoments> moments(records);
    output.download(moments.data(), sizeof(DeviceTurbidStateMoments) * records, 0);
    std::vector<TurbidStateAggregate> out;
    out.reserve(owner_count);
    // An owner's records are contiguous: with 2 fields, owner 3 starts at record 6.
    for (uint32_t o = 0; o < owner_count; ++o) out.push_back(owner_aggregate(&moments[o * fields.size()], fields));
    return out;
}

}  // namespace qaro::backend
