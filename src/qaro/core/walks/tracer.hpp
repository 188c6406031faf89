#pragma once
// The tracer a path walk is written against. A walk takes its tracer as a
// template parameter, so the CPU renderers (over Embree) and the OptiX
// programs (over optixTrace) run one walk: no virtual call, no allocation per
// query, host and device code alike.
//
// A tracer T offers three const members:
//
//   backend::RayHit closest_hit(const backend::Ray& ray) const
//     The nearest surface with t in [ray.t_min, ray.t_max], completed the one
//     way every backend completes a hit (triangle_hit.hpp): position
//     origin + t * direction, shading and geometric normals facing the
//     arriving ray, the side met, material, triangle, scene-wide triangle and
//     instance ids. A miss has hit false and t = ray.t_max. A ray no tracer may
//     be handed (traceable_ray below) misses.
//
//   bool occluded(const backend::Ray& ray) const
//     Whether any surface lies in [ray.t_min, ray.t_max]; false for a ray that
//     is not traceable.
//
//   backend::RayHit trace(const StraightRay& ray, float t_max) const
//     The nearest surface the straight ray may meet (core/shared/straight_ray.h:
//     never the surface it leaves, only medium boundaries up to open_t, each
//     instance once at one distance) at query distance in [0, t_max]. A miss
//     has hit false and t = t_max.
//
//   bool occluded(const StraightRay& ray, float t_max) const
//     Whether the straight ray may meet any surface in [0, t_max].
//
//   PeriodicTile tile() const
//     The scene's periodic tile. A tracer answers for the one tile it holds;
//     a walk whose ray reaches a wall of [0, X] x [0, Y] goes on from the
//     opposite wall (core/shared/periodic_tile.h), at most `crossings` times
//     per path, and traces again there.
//
//   float window() const
//     The scene's surface window (core/straight_rays.hpp scene_surface_window).
//
// is_tracer<T> checks the signatures; every tracer asserts it.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/input_checks.hpp"
#include "core/scene_records.hpp"
#include "core/shared/straight_ray.h"

namespace qaro::walks {

// The tile [0, x_size] x [0, y_size] of a periodically repeated scene; a path
// may cross its walls `crossings` times. No tile when crossings is 0.
struct PeriodicTile {
    float x_size = 0.0f;
    float y_size = 0.0f;
    int32_t crossings = 0;
};

QARO_HD bool tile_repeats(const PeriodicTile& tile) {
    return tile.crossings >= 1 && tile.x_size > 0.0f && tile.y_size > 0.0f;
}

// The tile's period along x and y, 0 x 0 when the scene does not repeat.
QARO_HD float2 tile_period(const PeriodicTile& tile) {
    return tile_repeats(tile) ? float2{tile.x_size, tile.y_size} : float2{0.0f, 0.0f};
}

// Rays a tracer is never handed (non-finite or huge components, a zero
// direction, a bad interval): they count as leaving the scene.
QARO_HD bool traceable_ray(const backend::Ray& ray) {
    return backend::is_traceable_ray(ray.origin, ray.direction, ray.t_min, ray.t_max) &&
           !backend::is_zero_vector(ray.direction);
}

// The record of a ray that met nothing.
QARO_HD backend::RayHit missed_ray(const backend::Ray& ray) {
    backend::RayHit h;
    h.t = ray.t_max;
    return h;
}

template <typename T, typename = void>
struct is_tracer : std::false_type {};

template <typename T>
struct is_tracer<
    T, std::enable_if_t<
           std::is_same_v<decltype(std::declval<const T&>().closest_hit(std::declval<const backend::Ray&>())),
                          backend::RayHit> &&
           std::is_same_v<decltype(std::declval<const T&>().occluded(std::declval<const backend::Ray&>())), bool> &&
           std::is_same_v<decltype(std::declval<const T&>().trace(std::declval<const shared::StraightRay&>(), 0.0f)),
                          backend::RayHit> &&
           std::is_same_v<decltype(std::declval<const T&>().occluded(std::declval<const shared::StraightRay&>(), 0.0f)),
                          bool> &&
           std::is_same_v<decltype(std::declval<const T&>().tile()), PeriodicTile> &&
           std::is_same_v<decltype(std::declval<const T&>().window()), float>>> : std::true_type {};

}  // namespace qaro::walks
