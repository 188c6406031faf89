#pragma once
// C++ side of the straight-ray rule (core/shared/straight_ray.h): rays that
// leave a hit surface or start at a free point, and hits met along the way.
#include <cmath>

#include "core/scene_records.hpp"
#include "core/vec.hpp"
#include "core/shared/straight_ray.h"
#include "core/vec.hpp"

namespace qaro {

using shared::StraightRay;

// The window of core/shared/straight_ray.h for a scene with world bounds
// [lo, hi] and periodic tile sizes (x, y): float precision there follows the
// largest coordinate magnitude.
inline float scene_surface_window(const float3& lo, const float3& hi, float tile_x, float tile_y) {
    float scale = std::fmax(std::fabs(tile_x), std::fabs(tile_y));
    for (const float v : {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z}) scale = std::fmax(scale, std::fabs(v));
    return shared::surface_window(scale);
}

// How far back along its direction a terrain-following camera ray starts from
// its ground point, which lies inside the world bounds [lo, hi]: beyond the
// bounds' diagonal, so the ray meets everything above that point, and no
// farther, so the points it hits keep the precision the window assumes.
QARO_HD float terrain_backoff(const float3& lo, const float3& hi) {
    return 2.0f * ((hi.x - lo.x) + (hi.y - lo.y) + (hi.z - lo.z)) + 1.0f;
}

// A ray from a point on no surface (a camera, a photon source, a leaf in a medium).
QARO_HD StraightRay ray_from_point(const float3& start, const float3& direction) {
    return shared::straight_ray_from_point(start, direction);
}

// A ray leaving the surface of `hit` from its position.
QARO_HD StraightRay ray_leaving(const backend::HitRecord& hit, const float3& direction, float window) {
    return shared::straight_ray_leaving(hit.position, direction, window, hit.traced_instance,
                                        static_cast<uint32_t>(hit.primitive_id));
}

// The ray re-entering the periodic tile at `start`, a point of its wall, after
// `from` reached the opposite wall at query distance t.
QARO_HD StraightRay ray_through_wall(const StraightRay& from, float t, const float3& start, float window) {
    return shared::straight_ray_through_wall(from, t, start, window);
}

// The ray goes on past the surface of `hit`.
QARO_HD void meet(StraightRay& ray, const backend::HitRecord& hit) {
    ray = shared::straight_ray_meet(ray, hit.t, hit.traced_instance);
}

// Query distance the ray has reached, and the length from there to query distance t (never negative).
QARO_HD float reached(const StraightRay& ray) { return shared::straight_ray_reached(ray); }
QARO_HD float length_to(const StraightRay& ray, float t) { return std::fmax(t - reached(ray), 0.0f); }

}  // namespace qaro
