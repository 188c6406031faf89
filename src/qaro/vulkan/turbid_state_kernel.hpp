#pragma once
// The per-owner state reduction on the device (pinned artifact "turbid_state"):
// for each owner of a domain and each requested quantity, the leaf-area
// weighted statistics the host aggregation computes for the same state.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::vulkan {
class Buffer;
class VulkanContext;
}  // namespace qaro::vulkan

namespace qaro::backend {

// One owner and quantity of the kernel's output (40 bytes); record index is
// owner x field count + position of the field in the request. The moments are
// scaled by 2^-value_exponent (the second moment by its square) and the leaf
// area by 2^-area_exponent; both exponents are 0 unless f32 sums would overflow.
struct DeviceTurbidStateMoments {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint32_t support;
    uint32_t converged;
    float p_sun;
    int32_t value_exponent;
    int32_t area_exponent;
};
static_assert(sizeof(DeviceTurbidStateMoments) == 40);

// Reduces a resident state (plane and convergence Buffers) over the owners of
// its domain (owner-offset Buffer). The pipeline objects are the caller's: built
// from the verified file at `path` while `pipeline` is null (all three handles
// stored only once all exist), reused unchanged afterwards. Instance and
// component ids of the records stay 0 for the caller to fill.
std::vector<TurbidStateAggregate> aggregate_turbid_state_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const vulkan::Buffer& state,
    const vulkan::Buffer& convergence, const vulkan::Buffer& owner_offsets, uint32_t sample_count, uint32_t owner_count,
    const std::vector<TurbidStateField>& fields, VkDescriptorSetLayout& set_layout, VkPipelineLayout& pipeline_layout,
    VkPipeline& pipeline);

// A resident state holds finite values, whose reduction is finite: anything
// else is a device fault, refused with std::runtime_error naming the quantity.
void require_finite_turbid_reduction(const std::vector<TurbidStateAggregate>& aggregates);

// Throws std::runtime_error "Vulkan Turbid state: <label> failed" for any result but success.
void check_turbid_state_vk(VkResult result, const char* label);

}  // namespace qaro::backend
