// Ray queries of straight rays (core/shared/straight_ray.h). Near its start,
// and at the distance of the surfaces it met last, a ray may meet only some
// surfaces: that short zone is traversed candidate by candidate (every
// candidate comes back to the shader, which refuses the ones the ray may not
// meet). Beyond it every surface but the one the ray leaves counts, so the rest
// of the ray takes the opaque traversal, whose candidates never come back; only
// when that meets the surface left (a grazing ray) is it searched again
// candidate by candidate. Candidates within the tie width of the distance met
// last count at that distance, so the zone reaches that far on either side of
// it. One query site: drivers that inline a traversal per site compile it
// once. The including shader binds `scene_tlas` and defines
//   bool instance_bounds_medium(int instance)   (custom index of an instance)
//   bool scene_has_boundaries()
//   float boundary_window()
// telling whether an instance, and whether any instance, bounds a medium, and
// the scene's surface window.
#ifndef QARO_STRAIGHT_RAY_QUERY_GLSL
#define QARO_STRAIGHT_RAY_QUERY_GLSL
#include "core/shared/periodic_tile.h"
#include "core/shared/straight_ray.h"

float boundary_window();

// The committed triangle of a query; t is a query distance of the ray.
struct TracedHit {
    bool hit;
    float t;
    uint traced_instance;  // acceleration-structure instance that answered
    int instance_id;       // its custom index: the scene's instance
    int primitive_id;      // triangle within the mesh
    bool front_face;
    vec2 barycentrics;
};

bool candidate_admitted(StraightRay r, float tie, rayQueryEXT q) {
    if (rayQueryGetIntersectionTypeEXT(q, false) != gl_RayQueryCandidateIntersectionTriangleEXT) return false;
    const float t = straight_ray_tied_distance(r, rayQueryGetIntersectionTEXT(q, false), tie);
    if (!straight_ray_admits(r, t, uint(rayQueryGetIntersectionInstanceIdEXT(q, false)),
                             uint(rayQueryGetIntersectionPrimitiveIndexEXT(q, false))))
        return false;
    return !straight_ray_boundaries_only(r, t) ||
           instance_bounds_medium(rayQueryGetIntersectionInstanceCustomIndexEXT(q, false));
}

// Ray intervals are open at both ends (tmin < t < tmax): the floats next to t.
float float_above(float t) { return uintBitsToFloat(floatBitsToUint(t) + 1u); }
float float_below(float t) { return t > 0.0 ? uintBitsToFloat(floatBitsToUint(t) - 1u) : 0.0; }

TracedHit no_traced_hit(float t_max) {
    TracedHit h;
    h.hit = false;
    h.t = t_max;
    h.traced_instance = kNoSurface;
    h.instance_id = -1;
    h.primitive_id = -1;
    h.front_face = true;
    h.barycentrics = vec2(0.0);
    return h;
}

// The nearest surface the ray may meet before query distance t_max or, with
// `any`, whichever one the traversal meets first.
TracedHit query_straight(StraightRay r, float t_max, bool any) {
    const float zone_end = min(straight_ray_zone_end(r), t_max);
    const bool zone = r.met_count > 0 || (scene_has_boundaries() && zone_end > 0.0);
    // Pass 0: the zone, candidate by candidate. Pass 1: beyond it, opaque.
    // Pass 2: beyond it candidate by candidate, after pass 1 met the surface left.
    int pass = zone ? 0 : 1;
    const float tie = straight_ray_tie(r, boundary_window());
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool each = pass != 1;
        const float lo = pass == 0 ? float_below(straight_ray_tie_start(r, tie)) : zone_end + tie;
        const float hi = pass == 0 ? min(float_above(zone_end + tie), t_max) : t_max;
        uint flags = each ? gl_RayFlagsNoOpaqueEXT : gl_RayFlagsOpaqueEXT;
        if (any) flags |= gl_RayFlagsTerminateOnFirstHitEXT;
        rayQueryEXT q;
        rayQueryInitializeEXT(q, scene_tlas, flags, 0xFF, r.origin, lo, r.direction, max(hi, lo));
        while (rayQueryProceedEXT(q)) {
            if (!candidate_admitted(r, tie, q)) continue;
            rayQueryConfirmIntersectionEXT(q);
            if (any) rayQueryTerminateEXT(q);
        }
        if (rayQueryGetIntersectionTypeEXT(q, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
            TracedHit h;
            h.hit = true;
            h.t = straight_ray_tied_distance(r, rayQueryGetIntersectionTEXT(q, true), tie);
            h.traced_instance = uint(rayQueryGetIntersectionInstanceIdEXT(q, true));
            h.instance_id = rayQueryGetIntersectionInstanceCustomIndexEXT(q, true);
            h.primitive_id = rayQueryGetIntersectionPrimitiveIndexEXT(q, true);
            h.front_face = rayQueryGetIntersectionFrontFaceEXT(q, true);
            h.barycentrics = rayQueryGetIntersectionBarycentricsEXT(q, true);
            if (pass != 1 || h.traced_instance != r.left_instance || uint(h.primitive_id) != r.left_primitive)
                return h;
            pass = 2;
        } else {
            if (pass != 0) break;
            pass = 1;
        }
    }
    return no_traced_hit(t_max);
}

// The nearest surface the ray may meet before query distance t_max.
TracedHit trace_straight(StraightRay r, float t_max) { return query_straight(r, t_max, false); }

// Whether any surface the ray may meet lies before query distance t_max.
bool occluded_straight(StraightRay r, float t_max) { return query_straight(r, t_max, true).hit; }

// Rays from a point on no surface, leaving the surface of a traced hit, and
// re-entering the periodic tile through its wall.
StraightRay ray_from_point(vec3 start, vec3 direction) { return straight_ray_from_point(start, direction); }

StraightRay ray_leaving(TracedHit h, vec3 start, vec3 direction, float window) {
    return straight_ray_leaving(start, direction, window, h.traced_instance, uint(h.primitive_id));
}

StraightRay ray_through_wall(StraightRay from, float t, vec3 start, float window) {
    return straight_ray_through_wall(from, t, start, window);
}

// Query distance where the ray reaches the periodic tile wall, and its axis
// (-1 and a distance of 1e16 for none).
vec2 ray_tile_exit(StraightRay r, float X, float Y) {
    const vec2 exit = periodic_tile_exit(r.start, r.direction, X, Y);
    return vec2(exit.y < 0.0 ? 1e16 : r.start_t + exit.x, exit.y);
}

// The wall `r` leaves the tile through (ray_tile_exit) when a walk that has
// wrapped `wraps` times may still wrap there (at most `repetitions` times);
// axis -1 when it may not or the scene does not repeat.
vec2 wrappable_wall(StraightRay r, float X, float Y, int wraps, int repetitions) {
    vec2 wall = ray_tile_exit(r, X, Y);
    if (!(repetitions > 0 && X > 0.0 && Y > 0.0 && wraps < repetitions)) wall.y = -1.0;
    return wall;
}

// The ray that goes on through the opposite wall when `r` reaches the wall `tile` (from ray_tile_exit).
StraightRay ray_across_wall(StraightRay r, vec2 tile, float X, float Y, float window) {
    const vec3 wall = r.start + (tile.x - r.start_t) * r.direction;
    return ray_through_wall(r, tile.x, wrap_to_opposite_wall(wall, r.direction, int(tile.y), X, Y), window);
}

// A ray of the repeated scene whose start lies outside the tile, moved by whole tiles into it.
StraightRay ray_into_tile(StraightRay r, float X, float Y, float window) {
    const vec3 p = shifted_into_tile(r.start, X, Y);
    return p.x == r.start.x && p.y == r.start.y ? r : straight_ray_moved(r, p, true, window);
}

StraightRay ray_meet(StraightRay r, TracedHit h) {
    return straight_ray_meet(r, h.t, h.traced_instance);
}

// Length from where the ray stands to query distance t, never negative.
float length_to(StraightRay r, float t) { return max(t - straight_ray_reached(r), 0.0); }

// A ray of a scene repeated `repetitions` times, moved by whole tiles into the
// tile; unchanged when the scene does not repeat.
StraightRay ray_into_repeated_tile(StraightRay r, float X, float Y, int repetitions, float window) {
    return repetitions > 0 && X > 0.0 && Y > 0.0 ? ray_into_tile(r, X, Y, window) : r;
}

// A hit within the window of the tile wall counts as the wall.
bool boundary_at_wall(float t, float d_tile) { return abs(t - d_tile) <= boundary_window(); }

// Whether a walk reaches `wall` (from wrappable_wall) before its hit at t
// (`boundary`: the hit is a medium's face): tile_wall_first where it may wrap.
bool wall_comes_first(vec2 wall, bool hit, float t, bool boundary) {
    return wall.y >= 0.0 && tile_wall_first(hit, t, boundary, wall.x, boundary_window());
}

// Whether the ray, where it has reached, has risen above `top`, the scene's
// highest point: past any wall it meets nothing more.
bool ray_risen_above(StraightRay r, float top) {
    return risen_above_scene(straight_ray_point(r, straight_ray_reached(r)).z, r.direction.z, top, boundary_window());
}

// Whether any surface lies along `r` in the repeated scene. Each segment stops
// at the wall the ray may still wrap at (past it lies the tile's opposite
// side, met after the wrap); the last one, once the wraps are spent or the ray
// has risen above `top` (the scene's highest point), runs on.
// One query site: drivers that inline a traversal per site compile it once.
bool occluded_periodic_below(StraightRay r, float X, float Y, int repetitions, float window, float top) {
    r = ray_into_repeated_tile(r, X, Y, repetitions, window);
    for (int wraps = 0;; ++wraps) {
        vec2 wall = wrappable_wall(r, X, Y, wraps, repetitions);
        if (ray_risen_above(r, top)) wall.y = -1.0;
        if (occluded_straight(r, tile_segment_end(wall, true, 1e16, window))) return true;
        if (wall.y < 0.0) return false;
        r = ray_across_wall(r, wall, X, Y, window);
    }
    return false;
}

bool occluded_periodic(StraightRay r, float X, float Y, int repetitions, float window) {
    return occluded_periodic_below(r, X, Y, repetitions, window, 1e16);
}

#endif
