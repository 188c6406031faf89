// The Turbid observation field a camera run binds at 24 to 29 (the scene-state
// flag 4 says one is bound): which spectra a leaf collision inside a volume
// instance reads, as the CPU camera reads a resident source field. The
// instance map names the owner of the instance's domain; the collision takes
// the deepest cell holding it, the orientation bin of the drawn leaf normal,
// the nearest ancestor populated in that bin, and, when none is, the populated
// bin of the owner's root closest in direction to the normal.
#ifndef QARO_TURBID_OBSERVATION_FIELD_GLSL
#define QARO_TURBID_OBSERVATION_FIELD_GLSL

#define QARO_B_FIELD_CELLS 24
#define QARO_B_FIELD_BOUNDS 25
#define QARO_B_FIELD_BINS 26
#include "turbid_field_cells.glsl"
#include "core/shared/periodic_tile.h"

// Per cell slot, bin and band: (cell x 32 + bin) x bands + band.
layout(set = 0, binding = 27, std430) readonly buffer FieldFront { float field_front[]; };
layout(set = 0, binding = 28, std430) readonly buffer FieldBack { float field_back[]; };
// One per scene instance: the owner index, kNoTurbidCell for none.
layout(set = 0, binding = 29, std430) readonly buffer FieldInstanceMap { uint field_instance_map[]; };

const uint kObservationFieldBound = 4u;

// The field owner of a scene instance, kNoTurbidCell when none.
uint observation_field_owner(uint instance) {
    if (instance >= uint(field_instance_map.length())) return kNoTurbidCell;
    return field_instance_map[instance];
}

// The populated bin of the root whose centre direction lies closest to the
// normal (folded up, unit), the first on a tie; -1 when none is populated.
int nearest_populated_root_bin(uint root, vec3 n) {
    if (n.z < 0.0) n = -n;
    n = normalize(n);
    int best = -1;
    float best_dot = 0.0;
    for (uint b = 0u; b < kTurbidBinsPerCell; ++b) {
        if (!(field_bins[root * kTurbidBinsPerCell + b].weight > 0.0)) continue;
        const float theta = (float(b >> 3u) + 0.5) * 0.39269908169872414;
        const float phi = (float(b & 7u) + 0.5) * 0.7853981633974483;
        const float d = dot(vec3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta)), n);
        if (best < 0 || d > best_dot) {
            best = int(b);
            best_dot = d;
        }
    }
    return best;
}

// The slot (cell x 32 + bin) whose spectra the collision of `owner` at
// `position` with leaf normal `normal` reads; kNoTurbidCell when the owner's
// tree holds no leaf area at all. In a scene repeated over the tile `period`
// (0 x 0 for none) a collision inside a periodic image of the owner's crown
// is looked up where it lies in the crown itself.
uint observation_field_slot(uint owner, vec3 position, vec3 normal, vec2 period) {
    const uvec2 run = turbid_owner_cells(owner, uint(field_cells.length()));
    const int bin = turbid_orientation_bin(normal.x, normal.y, normal.z);
    if (run.x >= run.y || bin < 0) return kNoTurbidCell;
    const TurbidFieldBounds b = field_bounds[owner];
    const vec3 p = periodic_point_in_box(position, b.lower, b.upper, period.x, period.y);
    const uint matched = turbid_deepest_cell(run.x, run.y, turbid_owner_point_code(owner, p));
    const uint cell = turbid_populated_ancestor(matched, uint(bin));
    if (cell != kNoTurbidCell) return cell * kTurbidBinsPerCell + uint(bin);
    const int nearest = nearest_populated_root_bin(run.x, normal);
    return nearest < 0 ? kNoTurbidCell : run.x * kTurbidBinsPerCell + uint(nearest);
}

float observation_field_value(uint slot, uint band, uint band_count, bool back) {
    const uint i = slot * band_count + band;
    return back ? field_back[i] : field_front[i];
}

#endif
