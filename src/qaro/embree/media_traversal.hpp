#pragma once
// Rays through the scene's optical turbid media on the CPU: which volumes
// enclose a point, the optical depth of a shadow ray, and the next event of a
// forward photon. Read-only on the scene; every worker brings its own lists.
// Rays are straight rays (core/shared/straight_ray.h): crossing a boundary
// keeps the ray and goes on past the surface met, so coincident surfaces are
// each met once; all distances are query distances of the ray.
#include <cstdint>
#include <utility>

#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

constexpr float kUnlimitedDistance = 1e16f;
constexpr int kMediaStepLimit = 128;          // traces of the enclosure search and shadow walk
constexpr int kMaxBoundaryCrossings = 128;

enum class ForwardEventKind : uint32_t { escape = 0, surface = 1, boundary = 2, tile_exit = 3, scatter = 4 };

// The next event of a forward photon.
struct ForwardInteraction {
    ForwardEventKind kind = ForwardEventKind::escape;
    HitRecord hit;
    float tile_exit_distance = kUnlimitedDistance;  // query distance of the tile wall
    int32_t tile_exit_axis = -1;
    float event_distance = kUnlimitedDistance;      // length from where the ray stood to the event
    float event_t = kUnlimitedDistance;             // query distance of the event
    float3 event_position{0.0f, 0.0f, 0.0f};
    int32_t medium_id = -1;
    int32_t instance_id = -1;
};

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

// Whether a hit at query distance t counts as the tile wall at d_tile: a
// boundary within the scene's window of it.
bool boundary_at_wall(const EmbreeSceneManager& scene, float t, float d_tile);

// The volumes enclosing the ray's start, found along the ray: the first
// boundary met on each instance decides, since the first crossing of a closed
// boundary seen from inside is an exit.
MediaList collect_enclosing_media(const EmbreeSceneManager& scene, StraightRay ray);

// Rebuilds `out` at a new ray's start (after a periodic wrap) and appends every
// new pair to `tracked`; false (out untouched) when `tracked` overflows.
bool merge_media_list(const EmbreeSceneManager& scene, const StraightRay& ray, MediaList& out, MediaList* tracked);

// Optical depth of a shadow ray started inside the volumes of `start`, with the
// lengths and depths of the `tracked` volumes. Opaque surfaces block it.
ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, StraightRay ray, MediaList start,
                                             const MediaList* tracked);

ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const StraightRay& ray,
                                            const MediaList& media, int32_t wraps_done, RNG& rng);

// Walker steps after an event: re-enter the tile past the opposite wall with the
// media rebuilt there; go on past a medium boundary (false when the walk must
// end: too many crossings or a full list).
void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                      MediaList& media, int32_t& wraps);
bool follow_boundary(const EmbreeSceneManager& scene, const ForwardInteraction& event, StraightRay& ray,
                     MediaList& media, int32_t& crossings);

}  // namespace qaro::embree
