#pragma once
// Straight rays through a periodically repeated scene, over any tracer
// (tracer.hpp): the tracer holds one tile with the periodic images of every
// instance that reaches past a wall, so a walk traces up to the wall it leaves
// through and goes on from the opposite wall, at most `crossings` times.
#include <cmath>
#include <cstdint>

#include "core/scene_records.hpp"
#include "core/shared/periodic_tile.h"
#include "core/shared/straight_ray.h"
#include "core/walks/tracer.hpp"

namespace qaro::walks {

using shared::StraightRay;

// The distance the walks use when nothing limits a ray.
constexpr float kUnlimitedDistance = 1e16f;

// Query distance at which a ray reaches the tile wall it leaves through, and the
// wall's axis (0 x, 1 y, -1 none).
struct TileExit {
    float t = kUnlimitedDistance;
    int32_t axis = -1;
};

QARO_HD TileExit ray_tile_exit(const PeriodicTile& tile, const StraightRay& ray) {
    const float2 exit = shared::periodic_tile_exit(ray.start, ray.direction, tile.x_size, tile.y_size);
    const int32_t axis = static_cast<int32_t>(exit.y);
    return {axis < 0 ? kUnlimitedDistance : ray.start_t + exit.x, axis};
}

// Whether a walk that has wrapped `wraps_done` times may still wrap at `exit`.
QARO_HD bool may_wrap_at(const PeriodicTile& tile, const TileExit& exit, int32_t wraps_done) {
    return wraps_done < tile.crossings && exit.axis >= 0;
}

// Whether the ray, where it has reached, has risen above `top`, the highest
// point of the scene (with its `window`): past any wall it meets nothing more.
QARO_HD bool ray_risen_above(const StraightRay& ray, float top, float window) {
    const float3 p = shared::straight_ray_point(ray, shared::straight_ray_reached(ray));
    return shared::risen_above_scene(p.z, ray.direction.z, top, window);
}

// The ray that goes on through the opposite wall when `ray` reaches the wall on
// `axis` at query distance t.
template <typename T>
QARO_HD StraightRay wrapped_ray(const T& tr, const StraightRay& ray, float t, int32_t axis) {
    const PeriodicTile tile = tr.tile();
    const float3 wall = ray.start + (t - ray.start_t) * ray.direction;
    return shared::straight_ray_through_wall(
        ray, t, shared::wrap_to_opposite_wall(wall, ray.direction, axis, tile.x_size, tile.y_size), tr.window());
}

// Whether a hit at query distance t counts as the tile wall at d_tile: a
// boundary within the scene's window of it.
template <typename T>
QARO_HD bool boundary_at_wall(const T& tr, float t, float d_tile) {
    return std::fabs(t - d_tile) <= tr.window();
}

// The nearest hit of a straight ray before the tile wall it leaves through
// (and the scene's window past it) while the walk, having wrapped `wraps_done`
// times, may still wrap: past the wall lies the opposite side of the tile,
// which it reaches by wrapping. A miss reports t = t_max. A scene that does not
// repeat is traced as is.
template <typename T>
QARO_HD backend::RayHit trace_in_tile(const T& tr, const StraightRay& ray, float t_max, int32_t wraps_done) {
    const PeriodicTile tile = tr.tile();
    if (!tile_repeats(tile)) return tr.trace(ray, t_max);
    const TileExit exit = ray_tile_exit(tile, ray);
    const float limit = shared::tile_segment_end(float2{exit.t, static_cast<float>(exit.axis)},
                                                 wraps_done < tile.crossings, t_max, tr.window());
    backend::RayHit hit = tr.trace(ray, limit);
    if (!hit.hit) hit.t = t_max;
    return hit;
}

// The wall a ray leaves the tile through (query distance) and the ray that goes
// on across the opposite wall; false when it may not wrap (no wall ahead, or
// `wraps_done` has spent the tile's crossings).
struct TileWrap {
    float distance = 0.0f;
    StraightRay ray;
};

// The wall `ray` leaves the tile through, when a walk that has wrapped
// `wraps_done` times may still wrap there.
template <typename T>
QARO_HD bool wrappable_exit(const T& tr, const StraightRay& ray, int32_t wraps_done, TileExit& exit) {
    const PeriodicTile tile = tr.tile();
    if (!tile_repeats(tile)) return false;
    exit = ray_tile_exit(tile, ray);
    return may_wrap_at(tile, exit, wraps_done);
}

template <typename T>
QARO_HD TileWrap tile_wrap_at(const T& tr, const StraightRay& ray, const TileExit& exit) {
    return {exit.t, wrapped_ray(tr, ray, exit.t, exit.axis)};
}

template <typename T>
QARO_HD bool next_tile_wrap(const T& tr, const StraightRay& ray, int32_t wraps_done, TileWrap& out) {
    TileExit exit;
    if (!wrappable_exit(tr, ray, wraps_done, exit)) return false;
    out = tile_wrap_at(tr, ray, exit);
    return true;
}

// Whether a walk through media reaches the tile wall it may still wrap at
// before `hit` (shared::tile_wall_first; `boundary`: the hit is a medium's
// face), with the wall and the ray that goes on past the opposite wall (made
// only then).
template <typename T>
QARO_HD bool tile_wall_ahead(const T& tr, const StraightRay& ray, const backend::RayHit& hit, bool boundary,
                             int32_t wraps_done, TileWrap& out) {
    TileExit exit;
    if (!wrappable_exit(tr, ray, wraps_done, exit) ||
        !shared::tile_wall_first(hit.hit, hit.t, boundary, exit.t, tr.window()))
        return false;
    out = tile_wrap_at(tr, ray, exit);
    return true;
}

// A point of the repeated scene moved by whole tiles into the tile (unchanged
// when the scene does not repeat).
QARO_HD float3 into_tile(const PeriodicTile& tile, const float3& p) {
    return tile_repeats(tile) ? shared::shifted_into_tile(p, tile.x_size, tile.y_size) : p;
}

// A ray of the repeated scene whose start lies outside the tile, moved by whole
// tiles into it (core/shared/straight_ray.h straight_ray_moved).
template <typename T>
QARO_HD StraightRay ray_into_tile(const T& tr, const StraightRay& ray) {
    const float3 p = into_tile(tr.tile(), ray.start);
    if (p.x == ray.start.x && p.y == ray.start.y) return ray;
    return shared::straight_ray_moved(ray, p, true, tr.window());
}

// The nearest hit of a straight ray in the repeated scene: traced in the tile
// and wrapped at the walls, at most `crossings` times. The hit's position lies
// in the tile.
template <typename T>
QARO_HD backend::RayHit trace_periodic(const T& tr, StraightRay ray) {
    ray = ray_into_tile(tr, ray);
    for (int32_t wraps = 0;; ++wraps) {
        const backend::RayHit hit = trace_in_tile(tr, ray, kUnlimitedDistance, wraps);
        TileWrap wrap;
        if (hit.hit || !next_tile_wrap(tr, ray, wraps, wrap)) return hit;
        ray = wrap.ray;
    }
}

// Shadow test of a ray (toward the sun, or a view) through the scene and its
// periodic copies. Each segment stops at the wall it leaves the tile through
// (past it lies the tile's opposite side, met after the wrap); the last one,
// once the wraps are spent or the ray has risen above `top` (the scene's
// highest point, when the caller knows it), runs on.
template <typename T>
QARO_HD bool sun_occluded_periodic(const T& tr, StraightRay ray, float top = kUnlimitedDistance) {
    const PeriodicTile tile = tr.tile();
    if (!tile_repeats(tile)) return tr.occluded(ray, kUnlimitedDistance);
    ray = ray_into_tile(tr, ray);
    for (int32_t r = 0;; ++r) {
        const TileExit exit = ray_tile_exit(tile, ray);
        const bool wraps = may_wrap_at(tile, exit, r) && !ray_risen_above(ray, top, tr.window());
        if (tr.occluded(ray, shared::tile_segment_end(float2{exit.t, static_cast<float>(exit.axis)}, wraps,
                                                      kUnlimitedDistance, tr.window())))
            return true;
        if (!wraps) return false;
        ray = wrapped_ray(tr, ray, exit.t, exit.axis);
    }
}

}  // namespace qaro::walks
