#pragma once
// Periodic images on the CPU: the extra top-level instances that put into the
// tile column every copy of an instance reaching past a wall (core/periodic_images.hpp),
// the traced-instance to user-instance table, and the walks' trace that stops
// at the tile wall the ray leaves through.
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

// The nearest hit of a straight ray before the tile wall it leaves through
// (with the wall tie tolerance) while the walk, having wrapped `wraps_done`
// times, may still wrap: past the wall lies the opposite side of the tile,
// which it reaches by wrapping. A miss reports t = tmax. A scene that does not
// repeat is traced as is.
HitRecord trace_in_tile(const EmbreeSceneManager& scene, const StraightRay& ray, float tmax, int32_t wraps_done);

// The wall a ray leaves the tile through (query distance) and the ray that goes
// on across the opposite wall; false when it may not wrap (no wall ahead, or
// `wraps_done` has spent the scene's repetitions).
using walks::TileWrap;
bool next_tile_wrap(const EmbreeSceneManager& scene, const StraightRay& ray, int32_t wraps_done, TileWrap& out);

// A point of the repeated scene moved by whole tiles into the tile (unchanged
// when the scene does not repeat).
float3 into_tile(const EmbreeSceneManager& scene, const float3& p);

// A ray of the repeated scene whose start lies outside the tile, moved by whole
// tiles into it (core/shared/straight_ray.h straight_ray_moved).
StraightRay ray_into_tile(const EmbreeSceneManager& scene, const StraightRay& ray);

// The nearest hit of a straight ray in the repeated scene: traced in the tile
// and wrapped at the walls, at most `repetitions` times. The hit's position
// lies in the tile.
HitRecord trace_periodic(const EmbreeSceneManager& scene, StraightRay ray);

}  // namespace qaro::embree
