#include "vulkan/periodic_images.hpp"

#include "core/periodic_images.hpp"
#include "vulkan/acceleration_structure.hpp"

namespace qaro::vulkan {

std::vector<VkAccelerationStructureInstanceKHR> periodic_image_records(const VulkanSceneManager& scene) {
    std::vector<VkAccelerationStructureInstanceKHR> records;
    if (scene.repetitive_count < 1 || !(scene.scene_x_size > 0.0f) || !(scene.scene_y_size > 0.0f)) return records;
    const std::vector<backend::PeriodicImage> plan = backend::plan_periodic_images(
        backend::instance_world_boxes(scene.instances, scene.meshes, scene.instances.size()),
        scene.turbid_domains.relations.parts, scene.scene_x_size, scene.scene_y_size);
    for (const backend::PeriodicImage& image : plan) {
        backend::SceneInstance moved = scene.instances[static_cast<size_t>(image.instance)];
        backend::translated_transform(scene.instances[static_cast<size_t>(image.instance)].transform, image.dx,
                                      image.dy, moved.transform);
        records.push_back(top_level_record(moved, static_cast<uint32_t>(image.instance),
                                           scene.meshes.at(static_cast<size_t>(moved.mesh_id)).blas->device_address));
    }
    return records;
}

}  // namespace qaro::vulkan
