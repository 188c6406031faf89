#pragma once
// The three pinned field kernels of the Vulkan backend, each read and verified
// from its SPIR-V file and built per call: the device assembly of a field's
// octree and orientation bins ("turbid_field_assemble"), its thermal or SIF
// source spectra ("turbid_observation_source") and one lookup
// ("turbid_field_lookup"). Records: turbid/turbid_device_records.hpp.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/vec.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::vulkan {
class Buffer;
class VulkanContext;
}  // namespace qaro::vulkan

namespace qaro::backend {

// The topology a device assembly built, in host form, and what it counted.
struct VulkanTurbidFieldAssemblyResult {
    std::vector<TurbidFieldCell> cells;       // owner after owner, each in device slot order
    std::vector<uint64_t> owner_cell_offsets;  // owners + 1
    std::vector<uint32_t> owner_root_cells;    // device slot of each owner's root
    uint32_t cell_capacity = 0;
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    uint64_t classify_invocation_count = 0;
    uint64_t scan_invocation_count = 0;
    uint64_t fill_invocation_count = 0;
    float3 fallback_probe_position{0.0f, 0.0f, 0.0f};
    float3 fallback_probe_normal{0.0f, 0.0f, 1.0f};
};

// Builds the field of a resident state into `cells`, `bins` (capacity slots each)
// and `owner_ranges` (16 zero bytes per owner on entry); `bounds` holds the
// owners' bounds. The topology is the host tree's for the same samples.
VulkanTurbidFieldAssemblyResult assemble_turbid_field_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const vulkan::Buffer& samples,
    const vulkan::Buffer& state, const vulkan::Buffer& owner_offsets, const vulkan::Buffer& cells,
    const vulkan::Buffer& bounds, const vulkan::Buffer& bins, const vulkan::Buffer& owner_ranges,
    const std::vector<uint64_t>& host_owner_offsets, uint32_t sample_count, uint32_t owner_count,
    uint32_t cell_capacity, uint32_t max_samples_per_leaf, const TurbidFieldChannels& channels);

// Fills `front` and `back` with the field's thermal (kind 1) or SIF (kind 2)
// source spectra over its first `cell_count` cell slots.
void assemble_turbid_observation_source_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const vulkan::Buffer& samples,
    const vulkan::Buffer& state, const vulkan::Buffer& direct_spectrum, const vulkan::Buffer& diffuse_spectrum,
    const vulkan::Buffer& owner_offsets, const vulkan::Buffer& cells, const vulkan::Buffer& bounds,
    const vulkan::Buffer& bins, const vulkan::Buffer& front, const vulkan::Buffer& back, uint32_t sample_count,
    uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward_matrix, const std::vector<float>& backward_matrix);

// One lookup in a committed field for the owner the caller resolved.
TurbidFieldLookupResult lookup_turbid_field_vulkan(vulkan::VulkanContext& context, const std::string& path,
                                                   const vulkan::Buffer& cells, const vulkan::Buffer& bounds,
                                                   const vulkan::Buffer& bins, uint32_t owner_count,
                                                   uint32_t cell_count, uint32_t owner_index, const float* position,
                                                   const float* normal, TurbidFieldSourceKind kind);

// Throws std::runtime_error "Vulkan Turbid field: <label> failed" for any result but success.
void check_turbid_field_vk(VkResult result, const char* label);

}  // namespace qaro::backend
