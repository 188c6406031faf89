/*
 * Rejects microwave inputs whose sizes or contents do not fit together, throwing invalid_argument
 * at the first mismatch. The ray check has to come first: it refuses negative counts, which the
 * table check then widens to unsigned without looking again. Table lengths are compared before
 * contents, so the loops over records stay within their arrays. The material map is finally
 * compared with the scene's own material ids in a separate step.
 */
#include "vulkan/microwave_inputs.hpp"

#include <cstdint>
#include <stdexcept>

namespace qaro::vulkan {
namespace {

// Only for values known to be non-negative; -1 would become 2^64 - 1.
uint64_t u64(int v) { return static_cast<uint64_t>(v); }

// A table slice [offset, offset + count) inside a table of `length` values.
bool inside(uint64_t offset, uint64_t count, uint64_t length) { return offset <= length && count <= length - offset; }

// For A = 2, B = 3, C = 4 there are 6 cosine entries and 24 entries in total, so the Mueller slice
// spans 384 floats. An empty record passes whatever its offsets are.
bool lut_record_inside(const unsigned* record, const MicrowaveWavefrontInputs& in) {
    const uint64_t a = record[kLutIncidenceBins], b = record[kLutCosineBins], c = record[kLutAzimuthBins];
    const uint64_t cosine_entries = a * b;  // two 32-bit factors never wrap
    // Tested by division before multiplying, because a wrapped product could look small enough to
    // fit.
    if (c != 0 && cosine_entries > UINT64_MAX / c) return false;
    const uint64_t entries = cosine_entries * c;
    if (entries == 0) return true;
    if (entries > UINT64_MAX / 16) return false;
    return inside(record[kLutMuellerOffset], 16 * entries, in.mueller_lut.size()) &&
           inside(record[kLutCosineOffset], cosine_entries, in.cosine_cdf.size()) &&
           inside(record[kLutAzimuthOffset], entries, in.azimuth_cdf.size());
}

}  // namespace

// Zero rays are accepted and return 0.
uint64_t check_microwave_rays(const MicrowaveWavefrontInputs& in) {
    if (in.max_depth < 1 || in.response_table_size < 2 || in.soil_count < 0 || in.vegetation_count < 0 ||
        in.trunk_count < 0)
        throw std::invalid_argument("Vulkan microwave wavefront received invalid dimensions");
    if (in.origins.size() % 4 != 0 || in.directions.size() != in.origins.size())
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    return in.origins.size() / 4;
}

void check_microwave_tables(const MicrowaveWavefrontInputs& in) {
    const uint64_t S = u64(in.soil_count), V = u64(in.vegetation_count), T = u64(in.trunk_count),
                   R = u64(in.response_table_size);
    if (in.passive_soil_table.size() != 4 * S * R || in.active_soil_table.size() != 4 * S * R ||
        in.smooth_soil_table.size() != 2 * S * R)
        throw std::invalid_argument("Vulkan microwave soil response tables have invalid sizes");
    if (in.vegetation_parameters.size() != 8 * V || in.trunk_parameters.size() != 8 * T ||
        in.trunk_response_table.size() != 4 * T * R || in.trunk_dihedral_scattering.size() != kTrunkDihedralValues * T ||
        in.dihedral_ground_table.size() != 2 * S * R || in.lut_info.size() != 8 * (V + T))
        throw std::invalid_argument("Vulkan microwave vegetation/trunk data has invalid sizes");
    // Signed, so that -1 compares correctly. With S = 2, V = 1 and T = 1, entries from -1 to 3
    // pass.
    const int64_t materials = static_cast<int64_t>(S + V + T);
    for (int entry : in.material_map)
        if (entry < -1 || entry >= materials)
            throw std::invalid_argument(
                "Vulkan microwave material map entries must be -1 or a soil, vegetation or trunk material");
    // The length test above guarantees eight words for each k.
    for (uint64_t k = 0; k < V + T; ++k)
        if (!lut_record_inside(in.lut_info.data() + 8 * k, in))
            throw std::invalid_argument("Vulkan microwave lut_info entries point outside the scattering tables");
}

void check_material_map_covers(const std::vector<int32_t>& primitive_material_ids,
                               const std::vector<int>& material_map) {
    // The sign is tested first, since the cast would hide it.
    for (int32_t m : primitive_material_ids)
        if (m < 0 || static_cast<uint64_t>(m) >= material_map.size())
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
}

}  // namespace qaro::vulkan
