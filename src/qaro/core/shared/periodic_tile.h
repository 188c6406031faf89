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

// A point on the wall of `axis` moved to the opposite wall, the ray going on into the tile.
QARO_SHARED vec3 wrap_to_opposite_wall(vec3 p, vec3 d, int axis, float X, float Y) {
    if (axis == 0) p.x += d.x > 0.0f ? -X : X;
    else if (axis == 1) p.y += d.y > 0.0f ? -Y : Y;
    return p;
}

// The point moved by whole tiles into [0, X) x [0, Y).
QARO_SHARED vec3 shifted_into_tile(vec3 p, float X, float Y) {
    p.x -= floor(p.x / X) * X;
    p.y -= floor(p.y / Y) * Y;
    return p;
}

QARO_SHARED_END

#endif  // QARO_PERIODIC_TILE_H
