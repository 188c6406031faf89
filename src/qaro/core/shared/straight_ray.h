// Straight rays through coincident surfaces, one rule for every backend (see
// shared_language.h). A canopy's medium standing on the terrain, flush with a
// tile wall or with another medium puts two surfaces at the same place, where
// floating-point distances come out in either order. So a ray
//   - never meets the surface it leaves (its acceleration-structure instance as
//     traced and its triangle), and meets no opaque surface within a small
//     window ahead of its start: no offset moves its start, and none can step
//     over a medium boundary there;
//   - meets medium boundaries from a window behind its start on, so a boundary
//     lying on the surface it leaves (or on the tile wall it wrapped through)
//     is met whichever side of the start rounding put it;
//   - keeps its query origin while it crosses boundaries, and meets every other
//     surface once, in the order of the tracer's distances, surfaces at exactly
//     the same distance in the tracer's order; a surface within a tie width of
//     the distance met last counts as met at that distance (a face lying on a
//     boundary just crossed); an instance is met once at one distance, so a ray
//     through an edge two of its triangles share meets it once.
// Crossings are decided by the side a boundary is met from, so meeting one
// again changes nothing. The window is relative to the scene's scale.
#ifndef QARO_STRAIGHT_RAY_H
#define QARO_STRAIGHT_RAY_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

QARO_CONST uint kNoSurface = 0xFFFFFFFFu;
QARO_CONST int kTiedSurfaces = 4;  // instances remembered at one distance

struct StraightRay {
    vec3 origin;          // where the query starts: the start point backed off by the window
    vec3 start;           // where the ray starts
    vec3 direction;
    float start_t;        // start = origin + start_t * direction
    float open_t;         // opaque surfaces count only beyond this query distance
    uint left_instance;   // the surface the ray leaves, kNoSurface for none
    uint left_primitive;
    float met_t;          // query distance of the surfaces met last
    int met_count;        // how many instances were met at exactly met_t
    uint met_instance[kTiedSurfaces];
};

// The window for a scene whose largest coordinate (bounds and tile sizes) has
// magnitude `scale`: some tens of float steps there.
QARO_SHARED float surface_window(float scale) { return abs(scale) * 3.8146973e-06f; }

// A ray from `start` with `behind` the window for boundaries behind it and
// `ahead` the one without opaque surfaces, leaving surface (instance,
// primitive) or none with kNoSurface.
QARO_SHARED StraightRay straight_ray(vec3 start, vec3 direction, float behind, float ahead, uint instance,
                                     uint primitive) {
    StraightRay r;
    r.origin = start - behind * direction;
    r.start = start;
    r.direction = direction;
    r.start_t = behind;
    r.open_t = behind + ahead;
    r.left_instance = instance;
    r.left_primitive = primitive;
    r.met_t = 0.0f;
    r.met_count = 0;
    for (int k = 0; k < kTiedSurfaces; ++k) r.met_instance[k] = kNoSurface;
    return r;
}

// A ray from a point on no surface: a camera, a photon source, a leaf in a medium.
QARO_SHARED StraightRay straight_ray_from_point(vec3 start, vec3 direction) {
    return straight_ray(start, direction, 0.0f, 0.0f, kNoSurface, kNoSurface);
}

// A ray leaving the surface (instance, primitive) from a point on it.
QARO_SHARED StraightRay straight_ray_leaving(vec3 start, vec3 direction, float window, uint instance, uint primitive) {
    return straight_ray(start, direction, window, window, instance, primitive);
}

// Ray `r` moved by whole tiles to `start`. Boundaries behind the new start are
// met (one may lie flush with the wall). When `near_left`, the ray has not yet
// left the window of the surface it leaves, whose periodic image (or itself,
// where it spans the tile) stands at the new start: that surface stays
// excluded and no opaque surface counts within the window ahead.
QARO_SHARED StraightRay straight_ray_moved(StraightRay r, vec3 start, bool near_left, float window) {
    const bool keep = near_left && r.left_instance != kNoSurface;
    return straight_ray(start, r.direction, window, keep ? window : 0.0f, keep ? r.left_instance : kNoSurface,
                        keep ? r.left_primitive : kNoSurface);
}

// The ray that re-enters the periodic tile at `start`, a point of its wall,
// after `r` reached the opposite wall at query distance t.
QARO_SHARED StraightRay straight_ray_through_wall(StraightRay r, float t, vec3 start, float window) {
    return straight_ray_moved(r, start, !(t > r.open_t), window);
}

// Whether the ray may still meet surface (instance, primitive) at query
// distance t (where it counts, straight_ray_tied_distance).
QARO_SHARED bool straight_ray_admits(StraightRay r, float t, uint instance, uint primitive) {
    if (instance == r.left_instance && primitive == r.left_primitive) return false;
    if (t > r.met_t) return true;
    if (t < r.met_t) return false;
    bool met = false;
    for (int k = 0; k < kTiedSurfaces; ++k)  // a fixed count, so shader compilers unroll it
        met = met || (k < r.met_count && r.met_instance[k] == instance);
    return !met;
}

// Distances of coincident faces come back float steps apart, in either order
// and not always in the tracer's own order: a candidate within the tie width
// of the distance met last counts as met there, so a face lying on a boundary
// just crossed is still met, and met once. The tracers' distances are as
// exact as the coordinates of the ray and of the triangles, so the width
// follows the float steps of the ray's distance and origin and, through the
// scene's surface window `window`, those of the scene's largest coordinate.
// It is 0 before the ray has met a surface. This is the width of the GPU
// tracers; Embree's distances agree far more closely and the CPU uses a
// narrower one (embree/scene_queries.cpp): within the width, two triangles of
// one instance count as one.
QARO_SHARED float straight_ray_tie(StraightRay r, float window) {
    if (r.met_count == 0) return 0.0f;
    const float o = max(abs(r.origin.x), max(abs(r.origin.y), abs(r.origin.z)));
    return (abs(r.met_t) + o) * 1.5258789e-05f + window;  // 2^-16
}

// The query distance a candidate the tracer reports at t counts at, with
// `tie` from straight_ray_tie.
QARO_SHARED float straight_ray_tied_distance(StraightRay r, float t, float tie) {
    return r.met_count > 0 && abs(t - r.met_t) <= tie ? r.met_t : t;
}

// Where the candidates the ray may still meet begin: tied ones lie up to the
// tie width before the distance met last.
QARO_SHARED float straight_ray_tie_start(StraightRay r, float tie) { return max(r.met_t - tie, 0.0f); }

// Up to open_t only medium boundaries count.
QARO_SHARED bool straight_ray_boundaries_only(StraightRay r, float t) { return !(t > r.open_t); }

// Beyond this query distance the ray may meet every surface but the one it leaves.
QARO_SHARED float straight_ray_zone_end(StraightRay r) { return max(r.open_t, r.met_t); }

// The ray met a surface of `instance` at query distance t and goes on.
QARO_SHARED StraightRay straight_ray_meet(StraightRay r, float t, uint instance) {
    if (!(t == r.met_t)) {
        r.met_t = t;
        r.met_count = 0;
    }
    const int slot = r.met_count % kTiedSurfaces;
    for (int k = 0; k < kTiedSurfaces; ++k)
        if (k == slot) r.met_instance[k] = instance;
    r.met_count = r.met_count + 1;
    return r;
}

// Query distance the ray has reached: its start, or the last surface met beyond it.
QARO_SHARED float straight_ray_reached(StraightRay r) { return max(r.start_t, r.met_t); }

QARO_SHARED vec3 straight_ray_point(StraightRay r, float t) { return r.origin + t * r.direction; }

QARO_SHARED_END

#endif  // QARO_STRAIGHT_RAY_H
