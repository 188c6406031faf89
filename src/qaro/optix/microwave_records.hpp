#pragma once
// Host side of the microwave runs: the caller's material records, the 96-byte
// device material record, the 280-byte launch record and the checks that keep
// the device from reading past a table or a material list.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "optix/microwave_launch_params.hpp"
#include "optix/optix_host_api.hpp"

namespace qaro {

struct MicrowaveMaterialInput {
    uint32_t type = 0;  // 1 soil, 2 vegetation, 3 trunk
    float params[12] = {};
    std::vector<float> mueller_lut;    // A x B x C Mueller matrices of 16 floats
    std::vector<float> cdf_cos_theta;  // A x B
    std::vector<float> cdf_dphi;       // A x B x C
    int32_t n_cti = 0, n_cts = 0, n_dphi = 0;
    std::vector<float> specular_mueller;  // n_specular matrices of 16 floats
    int32_t n_specular = 0;
};

namespace mw {

constexpr uint32_t kSoil = 1, kVegetation = 2, kTrunk = 3;

// One device material; byte 0 is the type, the rest depends on it (see
// pack_material).
struct MwMaterialData {
    uint8_t bytes[96];
};
static_assert(sizeof(MwMaterialData) == 96, "microwave material record is 96 bytes");

// Device addresses of one material's tables (0 when absent).
struct MaterialTables {
    optix::DevicePtr mueller = 0, cdf_cos_theta = 0, cdf_dphi = 0, specular = 0;
};

MwMaterialData pack_material(const MicrowaveMaterialInput& in, const MaterialTables& tables);

// True when the material carries scattering tables the device reads.
bool has_scattering_tables(const MicrowaveMaterialInput& in);

// Refuses (std::invalid_argument) tables shorter than their stated dimensions,
// negative dimensions and unknown material types.
void check_material_tables(const std::vector<MicrowaveMaterialInput>& materials);
// Refuses map entries other than -1 or an index into the material list.
void check_material_map(const std::vector<int32_t>& map, size_t n_materials);

}  // namespace mw

}  // namespace qaro
