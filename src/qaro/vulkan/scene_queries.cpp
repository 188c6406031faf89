// Geometry queries of the Vulkan scene in its one primitive order (instances in
// id order, then their mesh's triangles), reuse and destruction.
#include <limits>
#include <stdexcept>

#include "core/vec.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

int VulkanSceneManager::n_primitives() const {
    uint64_t total = 0;
    for (const backend::SceneInstance& inst : instances) total += meshes[inst.mesh_id].triangles.size();
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    return static_cast<int>(total);
}

int VulkanSceneManager::total_triangles() const {
    uint32_t total = 0;  // 32-bit arithmetic, as the count is reported
    for (const Mesh& mesh : meshes) total += static_cast<uint32_t>(mesh.triangles.size());
    return static_cast<int>(total);
}

std::vector<uint32_t> VulkanSceneManager::instance_triangle_counts() const {
    std::vector<uint32_t> counts;
    counts.reserve(instances.size());
    for (const backend::SceneInstance& inst : instances)
        counts.push_back(static_cast<uint32_t>(meshes[inst.mesh_id].triangles.size()));
    return counts;
}

std::vector<uint32_t> VulkanSceneManager::instance_primitive_offsets() const {
    std::vector<uint32_t> offsets{0};
    offsets.reserve(instances.size() + 1);
    for (const backend::SceneInstance& inst : instances)
        offsets.push_back(offsets.back() + static_cast<uint32_t>(meshes[inst.mesh_id].triangles.size()));
    return offsets;
}

std::vector<PrimitiveGeometry> VulkanSceneManager::primitive_geometry() const {
    std::vector<PrimitiveGeometry> out;
    out.reserve(static_cast<size_t>(n_primitives()));
    for (size_t i = 0; i < instances.size(); ++i) {
        const backend::SceneInstance& inst = instances[i];
        const Mesh& mesh = meshes[inst.mesh_id];
        for (size_t t = 0; t < mesh.triangles.size(); ++t) {
            const int3 tri = mesh.triangles[t];
            PrimitiveGeometry p;
            p.v0 = transform_point_3x4(inst.transform, mesh.vertices[tri.x]);
            p.v1 = transform_point_3x4(inst.transform, mesh.vertices[tri.y]);
            p.v2 = transform_point_3x4(inst.transform, mesh.vertices[tri.z]);
            const float3 n = cross(p.v1 - p.v0, p.v2 - p.v0);
            const float len = length(n);
            p.normal = len > 1e-20f ? n * (1.0f / len) : float3{0.0f, 0.0f, 1.0f};
            p.area = 0.5f * len;
            p.material_id = mesh.material_id;
            p.instance_id = static_cast<int32_t>(i);
            p.primitive_id = static_cast<int32_t>(t);
            out.push_back(p);
        }
    }
    return out;
}

std::vector<int32_t> VulkanSceneManager::primitive_material_ids() const {
    std::vector<int32_t> ids;
    for (const PrimitiveGeometry& p : primitive_geometry()) ids.push_back(p.material_id);
    return ids;
}

std::vector<float> VulkanSceneManager::primitive_areas() const {
    std::vector<float> areas;
    for (const PrimitiveGeometry& p : primitive_geometry()) areas.push_back(p.area);
    return areas;
}

void VulkanSceneManager::clear_for_reuse() {
    materials.clear();
    spectral_params.clear();
    optical_turbid_media.clear();
    material_medium_ids_.clear();
    band_wavelengths.clear();
    sky_spectral_offset = directional_sky_spectral_offset = hw_sky_spectral_offset = -1;
    hw_sky_sun_direction = {0.0f, 0.0f, 1.0f};
    thermal_mode = false;
    emission_mode = 0;
    sif_only_mode = false;
    emitter = EmitterData{};
    num_bands = 0;
    built = false;
}

void VulkanSceneManager::build_reuse_geometry() {
    if (!tlas) throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    built = true;
}

VulkanSceneManager::~VulkanSceneManager() {
    if (context.device != VK_NULL_HANDLE) vkDeviceWaitIdle(context.device);
    destroy_pipelines();
    destroy_acceleration_structures();
    // Members then go in reverse order of declaration: workspaces, the trace
    // buffers, the instances and the meshes with their (already empty) buffers.
}

}  // namespace qaro::vulkan
