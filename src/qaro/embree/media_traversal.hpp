#pragma once
// The CPU scene's forms of the media walk (core/walks/media_walk.hpp): each
// runs the walk with the scene's tracer and view.
#include <cstdint>
#include <utility>

#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

using walks::ForwardEventKind;
using walks::ForwardInteraction;
using walks::kMaxBoundaryCrossings;
using walks::kMediaStepLimit;
using walks::kUnlimitedDistance;

// Medium of a hit's material, -1 when the material maps to none.
int32_t material_medium(const EmbreeSceneManager& scene, int32_t material_id);

// Crossing the boundary of `hit` (medium m): the side it is met from decides
// whether the ray leaves or enters. False when entering overflows the list.
bool cross_boundary(const EmbreeSceneManager& scene, MediaList& list, int32_t medium, const HitRecord& hit);

// Query distance at which the ray reaches the periodic tile wall, and its axis (-1 none).
std::pair<float, int32_t> ray_tile_exit(const EmbreeSceneManager& scene, const StraightRay& ray);

// The ray that goes on through the opposite wall when `ray` reaches the wall on
// `axis` at query distance t.
StraightRay wrapped_ray(const EmbreeSceneManager& scene, const StraightRay& ray, float t, int32_t axis);

// Whether a hit at query distance t counts as the tile wall at d_tile.
bool boundary_at_wall(const EmbreeSceneManager& scene, float t, float d_tile);

MediaList collect_enclosing_media(const EmbreeSceneManager& scene, StraightRay ray);
bool merge_media_list(const EmbreeSceneManager& scene, const StraightRay& ray, MediaList& out, MediaList* tracked);
ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, StraightRay ray, MediaList start,
                                             const MediaList* tracked);
ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const StraightRay& ray,
                                            const MediaList& media, int32_t wraps_done, RNG& rng);
void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                      MediaList& media, int32_t& wraps);
bool follow_boundary(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                     MediaList& media, int32_t& crossings);

}  // namespace qaro::embree
