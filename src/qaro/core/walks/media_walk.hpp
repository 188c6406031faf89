#pragma once
// Rays through the scene's optical turbid media, over any tracer (tracer.hpp)
// and a SceneView: which volumes enclose a point, the optical depth of a shadow
// ray, and the next event of a forward photon. Read-only on the scene; every
// caller brings its own lists.
// Rays are straight rays (core/shared/straight_ray.h): crossing a boundary
// keeps the ray and goes on past the surface met, so coincident surfaces are
// each met once; all distances are query distances of the ray.
#include <cmath>
#include <cstdint>
#if !defined(__CUDA_ARCH__)
#include <cstdio>
#include <stdexcept>
#endif

#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "core/scene_records.hpp"
#include "core/shared/straight_ray.h"
#include "core/straight_rays.hpp"
#include "core/walks/scene_view.hpp"
#include "core/walks/tile_walk.hpp"

namespace qaro::walks {

constexpr int kMediaStepLimit = 128;  // traces of the enclosure search and shadow walk
constexpr int kMaxBoundaryCrossings = 128;

enum class ForwardEventKind : uint32_t { escape = 0, surface = 1, boundary = 2, tile_exit = 3, scatter = 4 };

// The next event of a forward photon.
struct ForwardInteraction {
    ForwardEventKind kind = ForwardEventKind::escape;
    backend::RayHit hit;
    float tile_exit_distance = kUnlimitedDistance;  // query distance of the tile wall
    int32_t tile_exit_axis = -1;
    float event_distance = kUnlimitedDistance;      // length from where the ray stood to the event
    float event_t = kUnlimitedDistance;             // query distance of the event
    float3 event_position{0.0f, 0.0f, 0.0f};
    int32_t medium_id = -1;
    int32_t instance_id = -1;
};

// The record of medium m; an id past the table is a fault of the caller's map.
QARO_HD const OpticalTurbidMediumData& medium_record(const SceneView& v, int32_t m) {
#if !defined(__CUDA_ARCH__)
    if (m < 0 || m >= v.media_count) {
        char message[160];
        std::snprintf(message, sizeof message, "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)",
                      static_cast<size_t>(m), static_cast<size_t>(v.media_count));
        throw std::out_of_range(message);
    }
#endif
    return v.media[m];
}

// A boundary hit from the side its orientation marks as the inside leaves the volume.
QARO_HD bool hit_leaves_volume(const SceneView& v, int32_t medium_id, bool back_face) {
    return medium_record(v, medium_id).orientation == (back_face ? 1 : -1);
}

// No volume of a medium that fills the inside of its boundary meshes can
// enclose a point outside the scene's bounding box; a medium filling the
// outside (its orientation against its meshes' winding) encloses such points,
// so the shortcut needs every medium inside.
QARO_HD bool outside_every_volume(const SceneView& v, const float3& p) {
    if (!v.media_inside_boundaries) return false;
    const float3 lo = v.bounds_min, hi = v.bounds_max;
    const float margin =
        1e-5f * (1.0f + std::fmax(std::fabs(hi.z), std::fabs(lo.z)) + std::fmax(hi.x - lo.x, hi.y - lo.y));
    return p.x < lo.x - margin || p.x > hi.x + margin || p.y < lo.y - margin || p.y > hi.y + margin ||
           p.z < lo.z - margin || p.z > hi.z + margin;
}

// Crossing the boundary of `hit` (medium m): the side it is met from decides
// whether the ray leaves or enters. False when entering overflows the list.
QARO_HD bool cross_boundary(const SceneView& v, MediaList& list, int32_t medium, const backend::RayHit& hit) {
    return media_list_cross(list, medium, hit.instance_id, hit_leaves_volume(v, medium, hit.is_back_face));
}

// The volumes enclosing the ray's start, found along the ray: the first
// boundary met on each instance decides, since the first crossing of a closed
// boundary seen from inside is an exit.
template <typename T>
QARO_HD MediaList collect_enclosing_media(const T& tr, const SceneView& v, StraightRay ray) {
    MediaList list;
    if (outside_every_volume(v, ray.start)) return list;
    int32_t seen[kMediaStepLimit];
    int n_seen = 0;
    for (int step = 0; step < kMediaStepLimit; ++step) {
        const backend::RayHit hit = tr.trace(ray, kUnlimitedDistance);
        if (!hit.hit) break;
        const int32_t m = material_medium(v, hit.material_id);
        bool known = false;
        for (int k = 0; k < n_seen && !known; ++k) known = seen[k] == hit.instance_id;
        if (m >= 0 && !known) {
            if (n_seen == kMediaStepLimit) break;
            seen[n_seen++] = hit.instance_id;
            if (hit_leaves_volume(v, m, hit.is_back_face) && media_list_find(list, m, hit.instance_id) < 0 &&
                !media_list_append(list, m, hit.instance_id))
                break;
        }
        meet(ray, hit);
    }
    return list;
}

// Rebuilds `out` at a new ray's start (after a periodic wrap) and appends every
// new pair to `tracked`; false (out untouched) when `tracked` overflows.
template <typename T>
QARO_HD bool merge_media_list(const T& tr, const SceneView& v, const StraightRay& ray, MediaList& out,
                              MediaList* tracked) {
    const MediaList found = collect_enclosing_media(tr, v, ray);
    if (tracked != nullptr) {
        for (int i = 0; i < found.count; ++i) {
            if (media_list_find(*tracked, found.medium_ids[i], found.instance_ids[i]) >= 0) continue;
            if (!media_list_append(*tracked, found.medium_ids[i], found.instance_ids[i])) return false;
        }
    }
    out = found;
    return true;
}

QARO_HD void add_tracked_depths(const SceneView& v, const MediaList& current, const MediaList* tracked,
                                float segment, ShadowDepthResult& r, float cos_z) {
    if (tracked == nullptr) return;
    for (int j = 0; j < tracked->count; ++j) {
        if (media_list_find(current, tracked->medium_ids[j], tracked->instance_ids[j]) < 0) continue;
        r.tracked_lengths[j] += segment;
        r.tracked_depths[j] += turbid_slot_sigma(v.media, v.media_count, tracked->medium_ids[j], cos_z) * segment;
    }
}

// Whether a ray has left the scene's heights for good from where it has
// reached (shared::leaves_scene_heights): outside every volume it meets nothing
// more, in the tile or past its walls.
QARO_HD bool ray_clears_scene(const SceneView& v, const StraightRay& ray) {
    const float z = shared::straight_ray_point(ray, shared::straight_ray_reached(ray)).z;
    return shared::leaves_scene_heights(z, ray.direction.z, v.bounds_min.z, v.bounds_max.z, v.window);
}

// Optical depth of a shadow ray started inside the volumes of `start`, with the
// lengths and depths of the `tracked` volumes. Opaque surfaces block it. The
// step limit counts the surfaces met; wraps are bounded by the tile's
// repetitions alone, and a ray risen above the scene escapes.
template <typename T>
QARO_HD ShadowDepthResult trace_shadow_optical_depth(const T& tr, const SceneView& v, StraightRay ray,
                                                     MediaList start, const MediaList* tracked) {
    ShadowDepthResult r;
    MediaList& current = start;
    const PeriodicTile tile = tr.tile();
    int32_t wraps = 0;
    for (int step = 0; step < kMediaStepLimit;) {
        const backend::RayHit hit = trace_in_tile(tr, ray, kUnlimitedDistance, wraps);
        const TileExit exit = ray_tile_exit(tile, ray);
        const shared::TileStep s =
            shared::tile_step(hit.hit, hit.t, exit.t, may_wrap_at(tile, exit, wraps), tr.window());
        const bool escapes = !hit.hit && (!s.reaches_wall || ray_risen_above(ray, v.bounds_max.z, v.window));
        if (current.count > 0) {
            const float sigma = media_list_sigma(current, v.media, v.media_count, ray.direction.z);
            if (escapes && sigma > 0.0f) {  // it would stay inside the medium forever
                r.blocked = true;
                return r;
            }
            const float segment = length_to(ray, s.end);
            r.optical_depth += sigma * segment;
            add_tracked_depths(v, current, tracked, segment, r, ray.direction.z);
        }
        if (escapes) return r;
        const int32_t hit_medium = hit.hit ? material_medium(v, hit.material_id) : -1;
        if (hit.hit && hit_medium < 0) {
            r.blocked = true;  // an opaque surface
            return r;
        }
        if (!hit.hit || (s.tie && boundary_at_wall(tr, hit.t, exit.t))) {
            ray = wrapped_ray(tr, ray, exit.t, exit.axis);
            current = collect_enclosing_media(tr, v, ray);
            ++wraps;
            continue;
        }
        if (!cross_boundary(v, current, hit_medium, hit)) {
            r.blocked = true;
            return r;
        }
        meet(ray, hit);
        ++step;
    }
    r.blocked = true;
    return r;
}

// The next event of a forward photon in the volumes of `media`, having wrapped `wraps_done` times.
template <typename T, typename Rng>
QARO_HD ForwardInteraction next_forward_interaction(const T& tr, const SceneView& v, const StraightRay& ray,
                                                    const MediaList& media, int32_t wraps_done, Rng& rng) {
    ForwardInteraction r;
    const PeriodicTile tile = tr.tile();
    r.hit = trace_in_tile(tr, ray, kUnlimitedDistance, wraps_done);
    const TileExit exit = ray_tile_exit(tile, ray);
    const float d_tile = exit.t;
    r.tile_exit_distance = d_tile;
    r.tile_exit_axis = exit.axis;
    const bool wrap_possible = may_wrap_at(tile, exit, wraps_done);
    const int32_t hit_medium = r.hit.hit ? material_medium(v, r.hit.material_id) : -1;
    const bool wall_first =
        wrap_possible && shared::tile_wall_first(r.hit.hit, r.hit.t, hit_medium >= 0, d_tile, tr.window());
    const float here = shared::straight_ray_reached(ray);
    if (media.count > 0) {
        const float u1 = rng.next_float();
        float limit = r.hit.hit ? r.hit.t : kUnlimitedDistance;
        if (wall_first && d_tile < limit) limit = d_tile;
        const TurbidFreePathSample fp = media_list_free_path(media, v.media, v.media_count, ray.direction, u1);
        if (fp.sigma_total > 0.0f && here + fp.distance < limit) {
            const int slot = media_list_select(media, v.media, v.media_count, ray.direction, rng.next_float());
            r.kind = ForwardEventKind::scatter;
            r.event_t = here + fp.distance;
            r.event_distance = fp.distance;
            r.event_position = shared::straight_ray_point(ray, r.event_t);
            r.medium_id = media.medium_ids[slot];
            r.instance_id = media.instance_ids[slot];
            return r;
        }
    }
    if (wall_first) {
        r.kind = ForwardEventKind::tile_exit;
        r.event_t = d_tile;
        r.event_position = shared::straight_ray_point(ray, d_tile);
    } else if (r.hit.hit) {
        r.kind = hit_medium >= 0 ? ForwardEventKind::boundary : ForwardEventKind::surface;
        r.event_t = r.hit.t;
        r.event_position = r.hit.position;
        r.medium_id = hit_medium;
        r.instance_id = r.hit.instance_id;
    }
    if (r.kind != ForwardEventKind::escape) r.event_distance = length_to(ray, r.event_t);
    return r;
}

// Walker steps after an event: re-enter the tile past the opposite wall with the
// media rebuilt there; go on past a medium boundary (false when the walk must
// end: too many crossings or a full list).
template <typename T>
QARO_HD void follow_tile_exit(const T& tr, const SceneView& v, const ForwardInteraction& event, StraightRay& ray,
                              MediaList& media, int32_t& wraps) {
    ray = wrapped_ray(tr, ray, event.tile_exit_distance, event.tile_exit_axis);
    media = collect_enclosing_media(tr, v, ray);
    ++wraps;
}

QARO_HD bool follow_boundary(const SceneView& v, const ForwardInteraction& event, StraightRay& ray, MediaList& media,
                             int32_t& crossings) {
    if (++crossings > kMaxBoundaryCrossings) return false;
    if (!cross_boundary(v, media, event.medium_id, event.hit)) return false;
    meet(ray, event.hit);
    return true;
}

}  // namespace qaro::walks
