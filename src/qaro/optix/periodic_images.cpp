/*
 * Turns the copies of instances that a periodic tile needs into OptiX instance records:
 * scene_repeats gates the work, the backend helper places the copies, and each one becomes a
 * record under its owner's index.
 */
#include "optix/periodic_images.hpp"

#include "core/periodic_images.hpp"
#include "optix/accel_build_inputs.hpp"

namespace qaro::optix {

// A tile side of zero turns repetition off even when num_repetitions is 1 or more.
bool scene_repeats(const SceneManager& scene) {
    return scene.num_repetitions >= 1 && scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f;
}

std::vector<OptixInstance> periodic_image_records(const SceneManager& scene) {
    std::vector<OptixInstance> records;
    if (!scene_repeats(scene)) return records;
    for (const auto& image : backend::placed_periodic_images(scene.instances, scene.meshes,
                                                            scene.turbid_domains.relations.parts, scene.scene_x_size,
                                                            scene.scene_y_size))
        records.push_back(instance_record(image.moved, static_cast<uint32_t>(image.owner), scene.gpu_meshes));
    return records;
}

}  // namespace qaro::optix
