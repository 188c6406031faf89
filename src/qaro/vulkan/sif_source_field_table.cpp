// Packing of the per-instance SIF source fields for the camera program.
#include "vulkan/sif_source_field_table.hpp"

#include <cstring>

#include "core/checks.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

// The camera looks the fields up only when all of these are there (as the CPU's walk does).
bool fields_usable(const VulkanSceneManager& s) {
    // Joint and direct-joint spectra are not part of the test: either may be empty, and its entry
    // in the header then has a value count of 0. The three lower bounds of 1 mean that a header
    // with usable fields never carries a zero stride or bin count.
    return !s.instance_sif_spatial_spectra.empty() && !s.instance_sif_orientation_spectra.empty() &&
           !s.instance_sif_bounds_min.empty() && !s.instance_sif_bounds_max.empty() &&
           !s.instance_sif_grid_dims.empty() && s.sif_spatial_cell_stride >= 1 && s.sif_orientation_theta_bins >= 1 &&
           s.sif_orientation_phi_bins >= 1;
}

// Adds one array at the end of the table and notes its place as {offset, count}. Offsets count
// words from the start of the table, header included: behind the 20 header words a first array of
// 6 values gets {20, 6}, and the next one starts at 26.
template <typename T>
void append(std::vector<uint32_t>& words, uint32_t (&place)[2], const std::vector<T>& values) {
    static_assert(sizeof(T) == 4, "table values are 32-bit");
    place[0] = static_cast<uint32_t>(words.size());
    place[1] = static_cast<uint32_t>(values.size());
    const size_t start = words.size();
    words.resize(start + values.size());
    // The pointer is taken after the resize, which may have moved the storage. Copying bytes keeps
    // floats as their bit patterns, and an empty vector, whose data() may be null, skips the call.
    if (!values.empty()) std::memcpy(words.data() + start, values.data(), 4 * values.size());
}

}  // namespace

std::vector<uint32_t> sif_source_field_table(const VulkanSceneManager& s) {
    constexpr size_t header_words = sizeof(SifSourceFieldHeader) / 4;
    SifSourceFieldHeader h;
    std::vector<uint32_t> words(header_words, 0u);
    if (fields_usable(s)) {
        const size_t total = header_words + s.instance_sif_spatial_spectra.size() +
                             s.instance_sif_orientation_spectra.size() + s.instance_sif_joint_spectra.size() +
                             s.instance_sif_direct_joint_spectra.size() + s.instance_sif_bounds_min.size() +
                             s.instance_sif_bounds_max.size() + s.instance_sif_grid_dims.size();
        // Checked before the casts below: every offset and count that append narrows to 32 bits is
        // bounded by this total. The instance spectra are checked apart because only their count
        // enters the table.
        backend::require_native_index(total, "Vulkan instance SIF source fields");
        backend::require_native_index(s.instance_sif_spectra.size(), "Vulkan instance SIF spectra");
        words.reserve(total);
        h.cell_stride = static_cast<uint32_t>(s.sif_spatial_cell_stride);
        h.theta_bins = static_cast<uint32_t>(s.sif_orientation_theta_bins);
        h.phi_bins = static_cast<uint32_t>(s.sif_orientation_phi_bins);
        h.instance_spectra = static_cast<uint32_t>(s.instance_sif_spectra.size());
        append(words, h.spatial, s.instance_sif_spatial_spectra);
        append(words, h.orientation, s.instance_sif_orientation_spectra);
        append(words, h.joint, s.instance_sif_joint_spectra);
        append(words, h.direct_joint, s.instance_sif_direct_joint_spectra);
        append(words, h.bounds_min, s.instance_sif_bounds_min);
        append(words, h.bounds_max, s.instance_sif_bounds_max);
        append(words, h.grid_dims, s.instance_sif_grid_dims);
    }
    // The header goes in last because each append fills in one of its places. Without usable
    // fields h still has its defaults, so the result is 20 zero words.
    std::memcpy(words.data(), &h, sizeof(h));
    return words;
}

}  // namespace qaro::vulkan
