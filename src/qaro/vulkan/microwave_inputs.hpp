#pragma once
// Host-side checks and packing of the microwave wavefront run's caller tables:
// dimensions, ray shapes, table lengths and table contents (material map
// entries and scattering-table descriptors), before anything reaches the device.
#include <cstdint>
#include <vector>

namespace qaro::vulkan {

constexpr uint64_t kTrunkDihedralValues = 257 * 512;

// lut_info record of one vegetation or trunk material (8 u32): offsets of its
// Mueller table (16 floats per entry), cos-theta CDF and azimuth CDF in the
// shared tables, then the table dimensions A (incidence), B (scattering cosine)
// and C (azimuth); a material without tables has A x B x C = 0.
enum LutInfoWord : uint32_t {
    kLutMuellerOffset = 0,
    kLutCosineOffset = 1,
    kLutAzimuthOffset = 2,
    kLutIncidenceBins = 3,
    kLutCosineBins = 4,
    kLutAzimuthBins = 5,
};

struct MicrowaveWavefrontInputs {
    int max_depth = 0;
    int soil_count = 0;
    int vegetation_count = 0;
    int trunk_count = 0;
    int response_table_size = 0;
    const std::vector<float>& origins;
    const std::vector<float>& directions;
    const std::vector<int>& material_map;
    const std::vector<float>& passive_soil_table;
    const std::vector<float>& active_soil_table;
    const std::vector<float>& smooth_soil_table;
    const std::vector<float>& vegetation_parameters;
    const std::vector<float>& trunk_parameters;
    const std::vector<float>& trunk_response_table;
    const std::vector<float>& trunk_dihedral_scattering;
    const std::vector<float>& dihedral_ground_table;
    const std::vector<unsigned>& lut_info;
    const std::vector<float>& mueller_lut;
    const std::vector<float>& cosine_cdf;
    const std::vector<float>& azimuth_cdf;
};

// Dimensions and ray shapes; returns the ray count N.
uint64_t check_microwave_rays(const MicrowaveWavefrontInputs& in);

// Table lengths, then contents: material map entries in [-1, S + V + T) and
// lut_info records inside the scattering tables.
void check_microwave_tables(const MicrowaveWavefrontInputs& in);

// Every primitive's optical material must have a map entry.
void check_material_map_covers(const std::vector<int32_t>& primitive_material_ids,
                               const std::vector<int>& material_map);

}  // namespace qaro::vulkan
