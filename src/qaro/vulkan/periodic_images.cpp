/*
 * Turns the placed copies of instances near the tile walls into top-level records that reuse the
 * mesh's bottom-level structure, which must therefore be built beforehand.
 */
#include "vulkan/periodic_images.hpp"

#include "core/periodic_images.hpp"
#include "vulkan/acceleration_structure.hpp"

namespace qaro::vulkan {

std::vector<VkAccelerationStructureInstanceKHR> periodic_image_records(const VulkanSceneManager& scene) {
    std::vector<VkAccelerationStructureInstanceKHR> records;
    // No repetition, or a tile size that is zero, negative or NaN, gives an empty list.
    if (scene.repetitive_count < 1 || !(scene.scene_x_size > 0.0f) || !(scene.scene_y_size > 0.0f)) return records;
    for (const auto& image : backend::placed_periodic_images(scene.instances, scene.meshes,
                                                            scene.turbid_domains.relations.parts, scene.scene_x_size,
                                                            scene.scene_y_size))
        records.push_back(top_level_record(image.moved, static_cast<uint32_t>(image.owner),
                                           scene.meshes.at(static_cast<size_t>(image.moved.mesh_id)).blas->device_address));
    return records;
}

}  // namespace qaro::vulkan
