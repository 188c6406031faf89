#pragma once
// The leaf-RRT shader's 31 storage bindings in the workspace both leaf-RRT runs
// share (the host-array run and the resident one): the scene tables, medium
// optics, sun and sky, and the thermal inputs. Each filled slot reports the
// bytes its descriptor covers (the content, or one zero word for an empty
// array), so the shader's array lengths are the content's.
#include <cstdint>
#include <memory>
#include <vector>

#include "vulkan/buffer.hpp"
#include "vulkan/run_workspaces.hpp"
#include "vulkan/scene_tables.hpp"

namespace qaro::vulkan {

class VulkanContext;

// Workspace members in descriptor binding order (binding = slot + 1).
namespace TurbidLeafRRTSlot {
enum : size_t {
    vertices, normals, triangles, mesh_records, instance_records, material_records, spectral_params,
    turbid_media, material_medium_ids, sample_positions, sample_normals, medium_ids, instance_ids,
    active_medium_offsets, active_medium_ids, active_instance_ids, medium_reflectance, medium_back_reflectance,
    medium_transmittance, sun_irradiance, sky_diffuse_radiance, sky_directional_table, top, bottom, direct_top,
    direct_bottom, sunlit_probability, instance_lw_radiance, instance_emissivity, primitive_temperatures,
    primitive_emissivities, count
};
}  // namespace TurbidLeafRRTSlot

// Emissivity of a primitive without one set.
constexpr float kTurbidLeafRRTDefaultEmissivity = 0.98f;

// The buffers of every binding, and the bytes each descriptor covers.
struct TurbidLeafRRTBindings {
    std::vector<const Buffer*> buffers = std::vector<const Buffer*>(TurbidLeafRRTSlot::count, nullptr);
    std::vector<uint64_t> ranges = std::vector<uint64_t>(TurbidLeafRRTSlot::count, 0);
};

// Grows `slot` to the content and uploads it (one zero word for an empty array);
// returns the descriptor's byte range.
uint64_t fill_turbid_leaf_rrt_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot,
                                   const std::vector<float>& values);
uint64_t fill_turbid_leaf_rrt_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot,
                                   const std::vector<int32_t>& values);

// The medium optics, sun, sky and directional sky of one run.
struct TurbidLeafRRTIllumination {
    const std::vector<float>& medium_reflectance;
    const std::vector<float>& medium_back_reflectance;
    const std::vector<float>& medium_transmittance;
    const std::vector<float>& sun_irradiance;
    const std::vector<float>& sky_diffuse_radiance;
    const std::vector<float>& sky_directional_table;
};

// Bindings 1 to 9 (scene tables) and 17 to 22 (optics, sun, sky).
void fill_turbid_leaf_rrt_scene(VulkanContext& context, TurbidLeafRRTWorkspace& ws, const RayQuerySceneTables& tables,
                                const TurbidLeafRRTIllumination& light, TurbidLeafRRTBindings& bound);

// Bindings 28 to 31: per-instance longwave radiance and emissivity, per-primitive
// temperature and emissivity, as given.
void fill_turbid_leaf_rrt_thermal(VulkanContext& context, TurbidLeafRRTWorkspace& ws,
                                  const std::vector<float>& instance_lw_radiance,
                                  const std::vector<float>& instance_emissivity,
                                  const std::vector<float>& primitive_temperatures,
                                  const std::vector<float>& primitive_emissivities, TurbidLeafRRTBindings& bound);

// `values` cut or padded with `padding` to `count` entries.
std::vector<float> resized_values(std::vector<float> values, size_t count, float padding);

}  // namespace qaro::vulkan
