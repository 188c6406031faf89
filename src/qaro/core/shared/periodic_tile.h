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

// A point where a ray reaches the wall of `axis`, moved by one period when the
// ray leaves the tile there: onto the opposite wall exactly (a point rounded
// short of the wall included), or as far past it as the point lay past the
// wall. A ray from outside entering the tile through the wall stays where it is.
QARO_SHARED vec3 wrap_to_opposite_wall(vec3 p, vec3 d, int axis, float X, float Y) {
    if (axis == 0) {
        if (d.x > 0.0f && p.x > 0.5f * X) p.x = max(p.x - X, 0.0f);
        else if (d.x < 0.0f && p.x < 0.5f * X) p.x = min(p.x + X, X);
    } else if (axis == 1) {
        if (d.y > 0.0f && p.y > 0.5f * Y) p.y = max(p.y - Y, 0.0f);
        else if (d.y < 0.0f && p.y < 0.5f * Y) p.y = min(p.y + Y, Y);
    }
    return p;
}

// The far end of a walk's segment: while the ray may still wrap, the wall it
// leaves the tile through, since past it lies the tile's opposite side, which
// the tile column holds with every periodic image; else t_max. The segment
// reaches the scene's surface window past the wall, where a boundary still
// counts as the wall (tile_step).
QARO_SHARED float tile_segment_end(vec2 wall, bool may_wrap, float t_max, float window) {
    return may_wrap && wall.y >= 0.0f ? qmin(t_max, wall.x + window) : t_max;
}

// Whether a walk through media that may still wrap at the wall (query distance
// `wall`) goes there first: nothing lies before it, its hit lies past it (in
// the window above), or the hit is a medium boundary within `window` of it,
// which the walk meets again past the opposite wall.
QARO_SHARED bool tile_wall_first(bool hit, float t, bool boundary, float wall, float window) {
    return !hit || t > wall || (boundary && t + window >= wall);
}

// One step of a walk through media toward the wall (query distance `wall`)
// when it may still wrap there (`may_wrap`): the step ends at the wall when
// nothing lies before it, or when the hit (at t) lies within `window` of the
// wall or past it (a tie, where a boundary counts as the wall); else at the
// hit, or nowhere (1e16).
struct TileStep {
    float end;          // query distance where the step ends
    bool reaches_wall;  // it ends at the wall, with or without a hit there
    bool tie;           // a hit lies within the window of the wall or past it
};

QARO_SHARED TileStep tile_step(bool hit, float t, float wall, bool may_wrap, float window) {
    TileStep s;
    s.tie = may_wrap && hit && !(t + window < wall);
    s.reaches_wall = s.tie || (may_wrap && !hit);
    if (s.tie) s.end = wall < t ? wall : t;
    else if (s.reaches_wall) s.end = wall;
    else s.end = hit ? t : 1e16f;
    return s;
}

// Whether a ray at height z, rising (dz > 0), has passed the top of every
// surface of the tile column (`top`, with the scene's `window`): whatever
// tile it goes on into after a wrap, it meets nothing more. Walks that wrap
// up to the scene's repetition count stop there rather than spend it.
QARO_SHARED bool risen_above_scene(float z, float dz, float top, float window) {
    return dz > 0.0f && z > top + window;
}

// A coordinate of a periodic image moved by whole periods back to the copy of
// [lo, hi] nearest it. A box narrower than its period has one copy holding any
// point of its images, so this undoes the image's translation; a point inside
// the box, or a period that is not positive (no repetition), stays.
QARO_SHARED float periodic_coordinate_in_box(float p, float lo, float hi, float period) {
    if (!(period > 0.0f) || (p >= lo && p <= hi)) return p;
    return p - floor((p - 0.5f * (lo + hi)) / period + 0.5f) * period;
}

// A point met in a periodic image of the box [lo, hi] (an instance's, in the
// instance's own frame), moved into that frame; tile X x Y, or 0 x 0 for none.
QARO_SHARED vec3 periodic_point_in_box(vec3 p, vec3 lo, vec3 hi, float X, float Y) {
    p.x = periodic_coordinate_in_box(p.x, lo.x, hi.x, X);
    p.y = periodic_coordinate_in_box(p.y, lo.y, hi.y, Y);
    return p;
}

// Whether a ray at height z moving at vertical rate dz has left the heights
// [lo, hi] of the scene's geometry for good (beyond `window` of them): past the
// tile's walls lie only more tiles of empty sky, or of nothing below.
QARO_SHARED bool leaves_scene_heights(float z, float dz, float lo, float hi, float window) {
    return risen_above_scene(z, dz, hi, window) || risen_above_scene(-z, -dz, -lo, window);
}

// The point moved by whole tiles into [0, X) x [0, Y).
QARO_SHARED vec3 shifted_into_tile(vec3 p, float X, float Y) {
    p.x -= floor(p.x / X) * X;
    p.y -= floor(p.y / Y) * Y;
    return p;
}

QARO_SHARED_END

#endif  // QARO_PERIODIC_TILE_H
