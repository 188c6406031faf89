// The tile [0, X] x [0, Y] of a periodically repeated scene, written once for
// C++ and GLSL (see shared_language.h): the wall a ray leaves it through, the
// move to the opposite wall, and the shift of a point by whole tiles.
#ifndef QARO_PERIODIC_TILE_H
#define QARO_PERIODIC_TILE_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// The nearer of a wall found so far (distance, axis) and a wall at distance t on `axis`.
QARO_SHARED vec2 nearer_wall(vec2 best, float t, float axis) {
    return t > 1e-4f && t < best.x ? make_vec2(t, axis) : best;
}

// Distance to the wall the ray leaves through (x) and its axis (y: 0 for x,
// 1 for y, -1 for none). Walls closer than 1e-4 do not count.
QARO_SHARED vec2 periodic_tile_exit(vec3 o, vec3 d, float X, float Y) {
    vec2 best = make_vec2(1e16f, -1.0f);
    if (X <= 0.0f || Y <= 0.0f) return best;
    if (abs(d.x) > 1e-8f) {
        best = nearer_wall(best, -o.x / d.x, 0.0f);
        best = nearer_wall(best, (X - o.x) / d.x, 0.0f);
    }
    if (abs(d.y) > 1e-8f) {
        best = nearer_wall(best, -o.y / d.y, 1.0f);
        best = nearer_wall(best, (Y - o.y) / d.y, 1.0f);
    }
    return best;
}

// A point on the wall of `axis` moved to the opposite wall when the ray leaves
// the tile there; a ray from outside that enters the tile through the wall
// stays where it is.
QARO_SHARED vec3 wrap_to_opposite_wall(vec3 p, vec3 d, int axis, float X, float Y) {
    if (axis == 0) {
        if (d.x > 0.0f && p.x > 0.5f * X) p.x -= X;
        else if (d.x < 0.0f && p.x < 0.5f * X) p.x += X;
    } else if (axis == 1) {
        if (d.y > 0.0f && p.y > 0.5f * Y) p.y -= Y;
        else if (d.y < 0.0f && p.y < 0.5f * Y) p.y += Y;
    }
    return p;
}

// The far end of a walk's segment: while the ray may still wrap, the wall it
// leaves the tile through (plus the walks' 5e-4 tie tolerance), since past it
// lies the tile's opposite side, which the tile column holds with every
// periodic image; else t_max.
QARO_SHARED float tile_segment_end(vec2 wall, bool may_wrap, float t_max) {
    return may_wrap && wall.y >= 0.0f ? qmin(t_max, wall.x + 5e-4f) : t_max;
}

// The point moved by whole tiles into [0, X) x [0, Y).
QARO_SHARED vec3 shifted_into_tile(vec3 p, float X, float Y) {
    p.x -= floor(p.x / X) * X;
    p.y -= floor(p.y / Y) * Y;
    return p;
}

QARO_SHARED_END

#endif  // QARO_PERIODIC_TILE_H
