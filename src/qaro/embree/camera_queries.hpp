/*
 * Gives the camera walk a handle on the CPU scene and the free functions it calls on that handle.
 * Each function passes its arguments on unchanged to the overload of the same name that takes the
 * scene, so results are exactly those of the scene's own queries. The handle holds just a
 * reference: the scene must outlive it, and a change to the scene shows in the next query.
 */
#pragma once
// The queries the camera walk makes of the CPU scene, over its tile walk and
// media traversal.
#include "core/walks/tracer.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/media_traversal.hpp"
#include "embree/periodic_images.hpp"

namespace qaro::embree {

struct CameraQueries {
    // Explicit, so a scene never converts silently to a handle: the calls below that pass q.scene
    // cannot pick their own overload again and recurse.
    explicit CameraQueries(const EmbreeSceneManager& s) : scene(s) {}
    const EmbreeSceneManager& scene;
    // Built from the scene's current fields at each call, whereas EmbreeTracer keeps the tile it
    // saw when it was made.
    walks::PeriodicTile tile() const { return {scene.scene_x_size, scene.scene_y_size, scene.repetitions}; }
};

inline HitRecord trace_in_tile(const CameraQueries& q, const StraightRay& ray, float t_max, int32_t wraps_done) {
    return trace_in_tile(q.scene, ray, t_max, wraps_done);
}
inline bool sun_occluded_periodic(const CameraQueries& q, const StraightRay& ray) {
    return sun_occluded_periodic(q.scene, ray);
}
inline std::pair<float, int32_t> ray_tile_exit(const CameraQueries& q, const StraightRay& ray) {
    return ray_tile_exit(q.scene, ray);
}
inline StraightRay wrapped_ray(const CameraQueries& q, const StraightRay& ray, float t, int32_t axis) {
    return wrapped_ray(q.scene, ray, t, axis);
}
inline bool boundary_at_wall(const CameraQueries& q, float t, float d_tile) { return boundary_at_wall(q.scene, t, d_tile); }
inline int32_t material_medium(const CameraQueries& q, int32_t material_id) {
    return material_medium(q.scene, material_id);
}
inline bool cross_boundary(const CameraQueries& q, MediaList& list, int32_t medium, const HitRecord& hit) {
    return cross_boundary(q.scene, list, medium, hit);
}
inline MediaList collect_enclosing_media(const CameraQueries& q, const StraightRay& ray) {
    return collect_enclosing_media(q.scene, ray);
}
inline bool merge_media_list(const CameraQueries& q, const StraightRay& ray, MediaList& out, MediaList* tracked) {
    return merge_media_list(q.scene, ray, out, tracked);
}
inline ShadowDepthResult trace_shadow_optical_depth(const CameraQueries& q, const StraightRay& ray,
                                                    const MediaList& start, const MediaList* tracked) {
    return trace_shadow_optical_depth(q.scene, ray, start, tracked);
}

}  // namespace qaro::embree
