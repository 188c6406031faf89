#pragma once
// The scene's per-instance SIF source fields as one table of 32-bit words for
// the camera program: a header with the fields' shape and where each array
// lies, then the arrays (floats and grid sizes as their bits). Without usable
// fields the header is all zero and leaves emit their instance's spectrum.
#include <cstdint>
#include <vector>

namespace qaro::vulkan {

class VulkanSceneManager;

struct SifSourceFieldHeader {
    uint32_t cell_stride = 0;
    uint32_t theta_bins = 0;
    uint32_t phi_bins = 0;
    uint32_t instance_spectra = 0;  // values of the instance SIF spectra (band-major over instances)
    // Word offset and value count of each array, in this order.
    uint32_t spatial[2] = {}, orientation[2] = {}, joint[2] = {}, direct_joint[2] = {};
    uint32_t bounds_min[2] = {}, bounds_max[2] = {}, grid_dims[2] = {};
    uint32_t pad[2] = {};
};
static_assert(sizeof(SifSourceFieldHeader) == 80, "SIF source field header is 20 words");

// Throws std::invalid_argument when the table would exceed 32-bit device indexing.
std::vector<uint32_t> sif_source_field_table(const VulkanSceneManager& scene);

}  // namespace qaro::vulkan
