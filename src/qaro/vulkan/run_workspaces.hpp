#pragma once
// The reusable device buffers of the Vulkan runs, kept by the scene between
// runs and grown by the capacity rule (ensure_buffer_capacity). Members are
// released from the last to the first.
#include <memory>
#include <vector>

#include "vulkan/buffer.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::vulkan {

template <int N>
struct BufferSlots {
    std::unique_ptr<Buffer> slots[N];
    BufferSlots() = default;
    BufferSlots(const BufferSlots&) = delete;
    BufferSlots& operator=(const BufferSlots&) = delete;
    ~BufferSlots() {
        for (int i = N - 1; i >= 0; --i) slots[i].reset();
    }
};

// Slot k of the backward optical run (binding in the slot table of the run).
struct OpticalWorkspace : BufferSlots<25> {};

// Bindings 1 to 16 of the lidar run, slot k at binding k + 1.
struct LidarWorkspace : BufferSlots<16> {};

// Grows a storage slot to hold `data` by the growth rule and uploads it at offset 0.
template <typename T>
Buffer& fill_storage_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<T>& data) {
    const uint64_t bytes = data.size() * sizeof(T);
    Buffer& b = ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
    b.upload(data.data(), bytes);
    return b;
}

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

// Binding order 1 to 31 of the turbid leaf RRT shader.
struct TurbidLeafRRTWorkspace {
    std::unique_ptr<Buffer> vertices, normals, triangles, mesh_records, instance_records, material_records,
        spectral_params, turbid_media, material_medium_ids, sample_positions, sample_normals, medium_ids,
        instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids, medium_reflectance,
        medium_back_reflectance, medium_transmittance, sun_irradiance, sky_diffuse_radiance, sky_directional_table,
        top, bottom, direct_top, direct_bottom, sunlit_probability, instance_lw_radiance, instance_emissivity,
        primitive_temperatures, primitive_emissivities;
};

// Band-major (band b of sample i at b * n + i) irradiances and per-sample sunlit probability.
struct TurbidLeafRRTGpuResult {
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit_probability;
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
