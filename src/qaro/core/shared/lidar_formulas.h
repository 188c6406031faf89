// Lidar radiometry every backend evaluates, written once for C++ and GLSL
// (see shared_language.h).
#ifndef QARO_LIDAR_FORMULAS_H
#define QARO_LIDAR_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Lambertian surface return at range R seen at |cos| c by a receiver of area A:
// energy * (A / R^2) * c / pi, per unit reflectance.
QARO_SHARED float lidar_surface_return(float energy, float area, float range, float cos_incidence) {
    return energy * (area / (range * range)) * cos_incidence / 3.14159265f;
}

// Volume backscatter phase factor of a leaf-angle distribution for a beam with
// zenith cosine mu.
QARO_SHARED float lidar_backscatter_gamma(int leaf_angle_type, float mu) {
    if (leaf_angle_type == 0) return 0.33333334f;
    if (leaf_angle_type == 1) return 0.625f * mu * mu + 0.125f;
    if (leaf_angle_type == 2) return 0.375f - 0.125f * mu * mu;
    return 0.25f * mu * mu + 0.25f;
}

// Bin holding range r (truncation), -1 outside [0, num_bins).
QARO_SHARED int lidar_range_bin(float r, float min_range, float resolution, int num_bins) {
    const float f = (r - min_range) / resolution;
    if (!(f >= 0.0f) || !(f < QARO_FLOAT(num_bins))) return -1;
    return QARO_INT(f);
}

QARO_SHARED float lidar_bin_centre(int k, float min_range, float resolution) {
    return min_range + (QARO_FLOAT(k) + 0.5f) * resolution;
}

// First bin whose centre lies at or beyond ra (clamped to [0, num_bins]) and
// last bin whose centre lies before rb (clamped to [-1, num_bins - 1]).
QARO_SHARED int lidar_first_segment_bin(float ra, float min_range, float resolution, int num_bins) {
    const float a = ceil((ra - min_range) / resolution - 0.5f);
    return a > 0.0f ? (a < QARO_FLOAT(num_bins) ? QARO_INT(a) : num_bins) : 0;
}

QARO_SHARED int lidar_last_segment_bin(float rb, float min_range, float resolution, int num_bins) {
    const float b = ceil((rb - min_range) / resolution - 0.5f) - 1.0f;
    return b < QARO_FLOAT(num_bins - 1) ? (b > -1.0f ? QARO_INT(b) : -1) : num_bins - 1;
}

// The whole tiles along one axis of period X (as a length) a beam at p on its
// way along d is moved back by: none when p lies in [0, X], else those that
// bring it into [0, X). A p within `window` of the wall the beam enters
// through goes one tile farther, past the wall it leaves through, so that the
// beam crosses the wall there as a wrap and not as an entry.
QARO_SHARED float lidar_axis_shift(float p, float d, float X, float window) {
    float k = p >= 0.0f && p <= X ? 0.0f : floor(p / X);
    const float local = p - k * X;
    if (d > 0.0f && local < window) k -= 1.0f;
    if (d < 0.0f && local > X - window) k += 1.0f;
    return k * X;
}

// The whole tiles (x, y, 0) a beam from o along d is moved back by in a scene
// repeated over the tile [0, X] x [0, Y], so that it enters the tile column
// where it reaches the scene's top `top` (or starts in it, when it starts at
// or below the top or looks up): the walls it crosses above the scene hold
// nothing, and outside the column the tile holds only part of the scene. None
// where that point lies more than 2^24 tiles away.
QARO_SHARED vec3 lidar_tile_shift(vec3 o, vec3 d, float top, float X, float Y, float window) {
    vec3 p = o;
    if (o.z > top && d.z < 0.0f) p = o + ((top - o.z) / d.z) * d;
    vec3 shift = make_vec3(0.0f, 0.0f, 0.0f);
    if (!(abs(p.x) <= 16777216.0f * X) || !(abs(p.y) <= 16777216.0f * Y)) return shift;
    shift.x = lidar_axis_shift(p.x, d.x, X, window);
    shift.y = lidar_axis_shift(p.y, d.y, Y, window);
    return shift;
}

// A point within `window` of a tile wall moved to `window` inside it: where a
// surface ends on a wall, the tile holds its edge there twice (once on each
// side), and the triangle test of either copy may round a point on the wall
// out of it; `window` inside, the point lies clearly on one copy.
QARO_SHARED vec3 lidar_inside_walls(vec3 p, float X, float Y, float window) {
    if (X > 2.0f * window) p.x = clamp(p.x, window, X - window);
    if (Y > 2.0f * window) p.y = clamp(p.y, window, Y - window);
    return p;
}

// A beam from p that runs along a wall (it never crosses it) moved inside it
// by lidar_inside_walls; any other beam stays where it is.
QARO_SHARED vec3 lidar_start_along_walls(vec3 p, vec3 d, float X, float Y, float window) {
    const vec3 inside = lidar_inside_walls(p, X, Y, window);
    if (abs(d.x) <= 1e-8f) p.x = inside.x;
    if (abs(d.y) <= 1e-8f) p.y = inside.y;
    return p;
}

// Medium boundaries passed looking for a surface where a beam crosses a tile wall.
QARO_CONST int kLidarWallProbeSteps = 8;

// Length along a beam that has just crossed a tile wall into p over which it
// runs within `window` of the walls p lies on, at most `reach` (the length it
// traced before the wall) and 0 where p lies on none.
QARO_SHARED float lidar_wall_stretch(vec3 p, vec3 d, float X, float Y, float window, float reach) {
    float across = 2.0f;  // the smallest |d| across a wall p lies on
    if (p.x < window || p.x > X - window) across = min(across, abs(d.x));
    if (p.y < window || p.y > Y - window) across = min(across, abs(d.y));
    if (across > 1.0f) return 0.0f;
    return min(window / max(across, 1e-8f), max(reach, 0.0f));
}

QARO_SHARED_END

#endif
