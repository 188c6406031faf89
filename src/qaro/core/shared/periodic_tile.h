// The tile [0, X] x [0, Y] of a periodically repeated scene, written once for
// C++ and GLSL (see shared_language.h): the wall a ray leaves it through, the
// move to the opposite wall, and the shift of a point by whole tiles.
#ifndef QARO_PERIODIC_TILE_H
#define QARO_PERIODIC_TILE_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Distance from a point inside the tile to the wall it leaves through (x) and
// the wall's axis (y: 0 for x, 1 for y, -1 for none; x wins ties). Only the
// exit wall of each axis counts, so a point on the wall it entered through does
// not leave again, and a point rounded just past its exit wall leaves at once.
QARO_SHARED vec2 periodic_tile_exit(vec3 o, vec3 d, float X, float Y) {
    vec2 best = make_vec2(1e16f, -1.0f);
    if (X <= 0.0f || Y <= 0.0f) return best;
    if (abs(d.x) > 1e-8f) best = make_vec2(max(((d.x > 0.0f ? X : 0.0f) - o.x) / d.x, 0.0f), 0.0f);
    if (abs(d.y) > 1e-8f) {
        const float t = max(((d.y > 0.0f ? Y : 0.0f) - o.y) / d.y, 0.0f);
        if (t < best.x) best = make_vec2(t, 1.0f);
    }
    if (!(best.x < 1e16f)) best = make_vec2(1e16f, -1.0f);
    return best;
}

// The point where a ray reaches the wall of `axis`, placed exactly on the
// opposite wall, the ray going on into the tile.
QARO_SHARED vec3 wrap_to_opposite_wall(vec3 p, vec3 d, int axis, float X, float Y) {
    if (axis == 0) p.x = d.x > 0.0f ? 0.0f : X;
    else if (axis == 1) p.y = d.y > 0.0f ? 0.0f : Y;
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
