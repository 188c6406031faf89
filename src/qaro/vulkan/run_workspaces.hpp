#pragma once
// The reusable device buffers of the Vulkan energy-balance, microwave and
// Turbid leaf RRT runs, kept by the scene between runs and grown by the
// capacity rule. Members are released from the last to the first.
#include <memory>
#include <vector>

#include "vulkan/buffer.hpp"

namespace qaro::vulkan {

struct EnergyBalanceWorkspace {
    std::unique_ptr<Buffer> primitives, instance_offsets, temperatures, emissivities, albedos, sun_irradiance,
        sky_radiance, sky_directional, reflectance, back_reflectance, transmittance, top, bot, sunlit_fraction;
};

struct MicrowaveWorkspace {
    std::unique_ptr<Buffer> origins, directions, primitive_records, instance_first_primitives, material_map,
        passive_soil_table, active_soil_table, smooth_soil_table, vegetation_parameters, trunk_parameters,
        trunk_response_table, trunk_dihedral_scattering, dihedral_ground_table, lut_info, mueller_lut, cosine_cdf,
        azimuth_cdf, wavefront_state, ray_output;
};

// Outputs a transport publishes for a following device pass instead of reading
// them back; the buffers stay owned by the workspace (or by the caller).
struct ResidentEnergyBalanceBuffers {
    const Buffer* top = nullptr;
    const Buffer* bot = nullptr;
    const Buffer* temperatures = nullptr;
    const Buffer* emissivities = nullptr;
};

struct EnergyBalanceMultibandResult {
    std::vector<float> top;
    std::vector<float> bot;
    std::vector<float> sunlit_fraction;
};

}  // namespace qaro::vulkan
