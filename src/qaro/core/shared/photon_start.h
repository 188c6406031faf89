// Where a forward photon starts, written once for C++ and GLSL (see
// shared_language.h). A photon is given the point where it crosses its source
// face (the plane over a periodic tile, or a face of the scene's bounding box)
// and starts a standoff outside that face, back along its own path, so that it
// crosses the face exactly at that point. The standoff is a fixed share of the
// source's extent: it follows the scene's unit, and a photon above a periodic
// tile crosses at most a wall or two before it reaches the face.
#ifndef QARO_PHOTON_START_H
#define QARO_PHOTON_START_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// The standoff of a source whose largest extent is `extent`.
QARO_SHARED float photon_source_standoff(float extent) { return extent / 100.0f; }

// The start of a photon that crosses a source face at `p` travelling along
// `d`; `n`, a coordinate axis or its opposite, is the face's normal on the side
// the photon comes from, so the start lies `standoff` off the face along it. A
// photon running parallel to the face starts straight off `p`.
QARO_SHARED vec3 photon_start_before(vec3 p, vec3 d, vec3 n, float standoff) {
    const vec3 q = p + standoff * n;
    const float approach = -dot(d, n);
    if (!(approach > 0.0f)) return q;
    const float t = dot(q - p, n) / approach;
    return q - t * (d - dot(d, n) * n);
}

QARO_SHARED_END

#endif  // QARO_PHOTON_START_H
