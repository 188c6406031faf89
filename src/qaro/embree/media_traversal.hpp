#pragma once
// Rays through the scene's optical turbid media on the CPU: which volumes
// enclose a point, the optical depth of a shadow ray, and the next event of a
// forward photon. Read-only on the scene; every worker brings its own lists.
#include <cstdint>

#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

constexpr float kMediaRayTmin = 1e-4f;
constexpr float kMediaRayTmax = 1e30f;
constexpr float kMediaStep = 2e-4f;          // step past a boundary, wall or event
constexpr float kTileTieTolerance = 0.0005f;  // a hit this close to the tile wall wraps
constexpr float kUnlimitedDistance = 1e16f;
constexpr int kMediaStepLimit = 128;          // traces of the enclosure search and shadow walk
constexpr int kMaxBoundaryCrossings = 128;

enum class ForwardEventKind : uint32_t { escape = 0, surface = 1, boundary = 2, tile_exit = 3, scatter = 4 };

// The next event of a forward photon.
struct ForwardInteraction {
    ForwardEventKind kind = ForwardEventKind::escape;
    HitRecord hit;
    float tile_exit_distance = kUnlimitedDistance;
    int32_t tile_exit_axis = -1;
    float event_distance = kUnlimitedDistance;
    float3 event_position{0.0f, 0.0f, 0.0f};
    int32_t medium_id = -1;
    int32_t instance_id = -1;
};

// Medium of a hit's material, -1 when the material maps to none.
int32_t material_medium(const EmbreeSceneManager& scene, int32_t material_id);

// Moves a point on a tile wall to the opposite wall of the same tile.
float3 wrap_to_opposite_wall(float3 p, const float3& direction, int32_t axis, float tile_x, float tile_y);

// Periodic re-entry of a ray reaching the wall at `distance`: the new origin
// just past the opposite wall.
float3 periodic_reentry(const EmbreeSceneManager& scene, const float3& origin, const float3& direction,
                        float distance, int32_t axis);

// The volumes enclosing `origin`, found along `direction`: the first hit on each
// instance decides, since the first crossing of a closed boundary seen from
// inside is an exit.
MediaList collect_enclosing_media(const EmbreeSceneManager& scene, const float3& direction, const float3& origin);

// Rebuilds `out` at a new origin (after a periodic wrap) and appends every new
// pair to `tracked`; false (out untouched) when `tracked` overflows.
bool merge_media_list(const EmbreeSceneManager& scene, const float3& origin, const float3& direction, MediaList& out,
                      MediaList* tracked);

// Optical depth of a shadow ray started inside the volumes of `start`, with the
// lengths and depths of the `tracked` volumes. Opaque surfaces block it.
ShadowDepthResult trace_shadow_optical_depth(const EmbreeSceneManager& scene, float3 origin,
                                             const float3& direction, MediaList start, const MediaList* tracked);

ForwardInteraction next_forward_interaction(const EmbreeSceneManager& scene, const float3& origin,
                                            const float3& direction, const MediaList& media, int32_t wraps_done,
                                            RNG& rng);

// Walker steps after an event: re-enter the tile past the opposite wall with the
// media rebuilt there; cross a medium boundary (false when the walk must end:
// too many crossings or a full list).
void follow_tile_exit(const EmbreeSceneManager& scene, const ForwardInteraction& event, const float3& direction,
                      float3& origin, MediaList& media, int32_t& wraps);
bool follow_boundary(const ForwardInteraction& event, const float3& direction, float3& origin, MediaList& media,
                     int32_t& crossings);

}  // namespace qaro::embree
