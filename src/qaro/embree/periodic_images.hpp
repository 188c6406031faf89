#pragma once
// Periodic images on the CPU: the extra top-level instances that put into the
// tile column every copy of an instance reaching past a wall (core/periodic_images.hpp),
// the traced-instance to user-instance table (the walks' tile rules: core/walks/tile_walk.hpp).
#include <cstdint>

#include "core/walks/tile_walk.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// Whether walks on this scene stop at the tile walls and go on across the opposite wall.
inline bool scene_repeats(const EmbreeSceneManager& scene) {
    return scene.repetitions >= 1 && scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f;
}

// The user instance that a top-level instance of the committed scene answers for.
inline unsigned user_instance_of(const EmbreeSceneManager& scene, unsigned traced) {
    const size_t users = scene.instance_info.size();
    if (traced < users) return traced;
    const size_t k = static_cast<size_t>(traced) - users;
    return k < scene.image_owners.size() ? static_cast<unsigned>(scene.image_owners[k]) : traced;
}

// Replaces the images of the committed top-level scene by those the current
// instance placements need (none unless the scene repeats); leaves the scene uncommitted.
void place_periodic_images(EmbreeSceneManager& scene);

}  // namespace qaro::embree
