// Geometry queries of the Vulkan scene in its one primitive order (instances in
// id order, then their mesh's triangles), reuse and destruction.
#include <limits>
#include <stdexcept>

#include "core/placed_primitives.hpp"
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

// n_primitives() first, so an overflowing count raises before anything is built.
std::vector<PrimitiveGeometry> VulkanSceneManager::primitive_geometry() const {
    return backend::placed_primitive_geometry(meshes, instances, static_cast<size_t>(n_primitives()));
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
