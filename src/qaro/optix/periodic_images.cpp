#include "optix/periodic_images.hpp"

#include "core/periodic_images.hpp"
#include "optix/accel_build_inputs.hpp"

namespace qaro::optix {

bool scene_repeats(const SceneManager& scene) {
    return scene.num_repetitions >= 1 && scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f;
}

std::vector<OptixInstance> periodic_image_records(const SceneManager& scene) {
    std::vector<OptixInstance> records;
    if (!scene_repeats(scene)) return records;
    const std::vector<backend::PeriodicImage> plan = backend::plan_periodic_images(
        backend::instance_world_boxes(scene.instances, scene.meshes, scene.instances.size()),
        scene.turbid_domains.relations.parts, scene.scene_x_size, scene.scene_y_size);
    for (const backend::PeriodicImage& image : plan) {
        backend::SceneInstance moved = scene.instances[static_cast<size_t>(image.instance)];
        backend::translated_transform(scene.instances[static_cast<size_t>(image.instance)].transform, image.dx,
                                      image.dy, moved.transform);
        records.push_back(instance_record(moved, static_cast<uint32_t>(image.instance), scene.gpu_meshes));
    }
    return records;
}

}  // namespace qaro::optix
