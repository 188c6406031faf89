/*
 * Copies host vectors into the workspace's storage buffers and records, per shader slot, which
 * buffer is bound and how many bytes of it count. Both runs use these functions: the scene and
 * thermal fills write fixed groups of slots, and the single-slot overloads serve the sample arrays
 * and outputs of the host-array run. Buffers are reused between runs, so the recorded range, not
 * the buffer's capacity, carries the current array length.
 */
#include "vulkan/turbid_leaf_rrt_tables.hpp"

#include <algorithm>

#include "vulkan/element_runs.hpp"

namespace qaro::vulkan {

namespace {

// Returns the byte range to bind for the values just uploaded: 5 floats give 20, and an empty
// vector gives 4.
template <typename T>
uint64_t fill_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<T>& values) {
    // A descriptor range of zero is not valid in Vulkan, so an empty array still takes one 4-byte
    // word.
    const uint64_t bytes = std::max<uint64_t>(4, sizeof(T) * values.size());
    ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
    // The word of an empty array is written as zero, so the shader does not see what an earlier
    // run left there.
    if (values.empty())
        upload_values(*slot, std::vector<uint32_t>{0u});
    else
        upload_values(*slot, values);
    return bytes;
}

// Takes the owning pointer by reference on purpose. In the calls below fill_slot runs as an
// argument and may replace the buffer, and get() is read only afterwards, in this body; passing a
// raw pointer instead could bind the old buffer.
void bind_slot(TurbidLeafRRTBindings& bound, size_t binding_slot, const std::unique_ptr<Buffer>& buffer, uint64_t bytes) {
    bound.buffers[binding_slot] = buffer.get();
    bound.ranges[binding_slot] = bytes;
}

}  // namespace

// The two overloads give other files the element types they need while the template stays private
// to this one.
uint64_t fill_turbid_leaf_rrt_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot,
                                   const std::vector<float>& values) {
    return fill_slot(context, slot, values);
}

uint64_t fill_turbid_leaf_rrt_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot,
                                   const std::vector<int32_t>& values) {
    return fill_slot(context, slot, values);
}

// Overwrites the scene and light slots in bound and leaves the others alone, so it can be combined
// with the thermal fill in either order. Uploads happen on every call, with no test for unchanged
// tables.
void fill_turbid_leaf_rrt_scene(VulkanContext& context, TurbidLeafRRTWorkspace& ws, const RayQuerySceneTables& tables,
                                const TurbidLeafRRTIllumination& light, TurbidLeafRRTBindings& bound) {
    namespace S = TurbidLeafRRTSlot;
    bind_slot(bound, S::vertices, ws.vertices, fill_slot(context, ws.vertices, tables.vertices));
    bind_slot(bound, S::normals, ws.normals, fill_slot(context, ws.normals, tables.normals));
    bind_slot(bound, S::triangles, ws.triangles, fill_slot(context, ws.triangles, tables.triangles));
    bind_slot(bound, S::mesh_records, ws.mesh_records, fill_slot(context, ws.mesh_records, tables.mesh_records));
    bind_slot(bound, S::instance_records, ws.instance_records,
         fill_slot(context, ws.instance_records, tables.instance_records));
    bind_slot(bound, S::material_records, ws.material_records,
         fill_slot(context, ws.material_records, tables.material_records));
    bind_slot(bound, S::spectral_params, ws.spectral_params, fill_slot(context, ws.spectral_params, tables.spectral_params));
    bind_slot(bound, S::turbid_media, ws.turbid_media, fill_slot(context, ws.turbid_media, tables.turbid_media));
    bind_slot(bound, S::material_medium_ids, ws.material_medium_ids,
         fill_slot(context, ws.material_medium_ids, tables.material_medium_ids));
    bind_slot(bound, S::medium_reflectance, ws.medium_reflectance,
         fill_slot(context, ws.medium_reflectance, light.medium_reflectance));
    bind_slot(bound, S::medium_back_reflectance, ws.medium_back_reflectance,
         fill_slot(context, ws.medium_back_reflectance, light.medium_back_reflectance));
    bind_slot(bound, S::medium_transmittance, ws.medium_transmittance,
         fill_slot(context, ws.medium_transmittance, light.medium_transmittance));
    bind_slot(bound, S::sun_irradiance, ws.sun_irradiance, fill_slot(context, ws.sun_irradiance, light.sun_irradiance));
    bind_slot(bound, S::sky_diffuse_radiance, ws.sky_diffuse_radiance,
         fill_slot(context, ws.sky_diffuse_radiance, light.sky_diffuse_radiance));
    bind_slot(bound, S::sky_directional_table, ws.sky_directional_table,
         fill_slot(context, ws.sky_directional_table, light.sky_directional_table));
}

// Binds the lengths exactly as received, so the callers decide on placeholders and padding
// beforehand. A caller with resident buffers rebinds these slots after this call.
void fill_turbid_leaf_rrt_thermal(VulkanContext& context, TurbidLeafRRTWorkspace& ws,
                                  const std::vector<float>& instance_lw_radiance,
                                  const std::vector<float>& instance_emissivity,
                                  const std::vector<float>& primitive_temperatures,
                                  const std::vector<float>& primitive_emissivities, TurbidLeafRRTBindings& bound) {
    namespace S = TurbidLeafRRTSlot;
    bind_slot(bound, S::instance_lw_radiance, ws.instance_lw_radiance,
         fill_slot(context, ws.instance_lw_radiance, instance_lw_radiance));
    bind_slot(bound, S::instance_emissivity, ws.instance_emissivity,
         fill_slot(context, ws.instance_emissivity, instance_emissivity));
    bind_slot(bound, S::primitive_temperatures, ws.primitive_temperatures,
         fill_slot(context, ws.primitive_temperatures, primitive_temperatures));
    bind_slot(bound, S::primitive_emissivities, ws.primitive_emissivities,
         fill_slot(context, ws.primitive_emissivities, primitive_emissivities));
}

// Works on its own copy, so the scene manager's stored lists keep their length. With padding 0,
// {300, 310} becomes {300, 310, 0, 0} for a count of 4 and {300} for a count of 1.
std::vector<float> resized_values(std::vector<float> values, size_t count, float padding) {
    values.resize(count, padding);
    return values;
}

}  // namespace qaro::vulkan
