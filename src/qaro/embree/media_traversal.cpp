/*
 * Forwards each media-walk operation to the shared walk, supplying a tracer and a view built from
 * the CPU scene for that call. No state is kept between calls: the ray, media list and counters
 * belong to the caller and are passed in each time. Operations that only interpret a material or a
 * hit need the view alone, while those that query geometry or the tile also build a tracer.
 */
#include "embree/media_traversal.hpp"

#include "embree/embree_tracer.hpp"

namespace qaro::embree {

int32_t material_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    return walks::material_medium(scene_view(scene), material_id);
}

// Changes the caller's list in place, so a false result has to be handled before the list is used
// further.
bool cross_boundary(const EmbreeSceneManager& scene, MediaList& list, int32_t medium, const HitRecord& hit) {
    return walks::cross_boundary(scene_view(scene), list, medium, hit);
}

std::pair<float, int32_t> ray_tile_exit(const EmbreeSceneManager& scene, const StraightRay& ray) {
    // The tile comes from the tracer, and the walk's exit record is unpacked into a distance and
    // axis pair.
    const walks::TileExit exit = walks::ray_tile_exit(EmbreeTracer(scene).tile(), ray);
    return {exit.t, exit.axis};
}

StraightRay wrapped_ray(const EmbreeSceneManager& scene, const StraightRay& ray, float t, int32_t axis) {
    return walks::wrapped_ray(EmbreeTracer(scene), ray, t, axis);
}

bool boundary_at_wall(const EmbreeSceneManager& scene, float t, float d_tile) {
    return walks::boundary_at_wall(EmbreeTracer(scene), t, d_tile);
}

// The ray is taken by value, so the caller's ray stays as it was.
MediaList collect_enclosing_media(const EmbreeSceneManager& scene, StraightRay ray) {
    return walks::collect_enclosing_media(EmbreeTracer(scene), scene_view(scene), ray);
}

bool merge_media_list(const EmbreeSceneManager& scene, const StraightRay& ray, MediaList& out, MediaList* tracked) {
    return walks::merge_media_list(EmbreeTracer(scene), scene_view(scene), ray, out, tracked);
}

// Ray and starting media are copies; `tracked` is a const pointer, so this call does not change
// the caller's list through it.
ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, StraightRay ray, MediaList start,
                                             const MediaList* tracked) {
    return walks::trace_shadow_optical_depth(EmbreeTracer(scene), scene_view(scene), ray, start, tracked);
}

ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const StraightRay& ray,
                                            const MediaList& media, int32_t wraps_done, RNG& rng) {
    return walks::next_forward_interaction(EmbreeTracer(scene), scene_view(scene), ray, media, wraps_done, rng);
}

// Updates ray, media and wrap count together. The caller should carry all three into its next
// query, since they describe the same position.
void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                      MediaList& media, int32_t& wraps) {
    walks::follow_tile_exit(EmbreeTracer(scene), scene_view(scene), event, ray, media, wraps);
}

bool follow_boundary(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                     MediaList& media, int32_t& crossings) {
    return walks::follow_boundary(scene_view(scene), event, ray, media, crossings);
}

}  // namespace qaro::embree
