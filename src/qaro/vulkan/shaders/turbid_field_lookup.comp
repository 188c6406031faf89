#version 460
#extension GL_GOOGLE_include_directive : require
// One lookup in a resident Turbid field: the deepest cell of the selected owner
// holding the query point, the orientation bin of the query normal, and the
// channel value of the nearest cell up the tree whose bin holds leaf area. One
// workgroup; its first invocation answers.
layout(local_size_x = 128) in;

#define QARO_B_FIELD_CELLS 0
#define QARO_B_FIELD_BOUNDS 1
#define QARO_B_FIELD_BINS 2
#include "turbid_field_cells.glsl"

struct Lookup {
    float value;
    uint matched_depth;
    uint fallback_depth;
    uint found;
};
layout(std430, set = 0, binding = 3) writeonly buffer Output { Lookup result; };

layout(push_constant) uniform Push {
    vec3 position;
    uint zero0;
    vec3 normal;
    uint zero1;
    uint owner_count;
    uint cell_count;
    uint kind;
    uint owner_index;
} pc;

void main() {
    if (gl_LocalInvocationIndex != 0u) return;
    Lookup r = Lookup(0.0, 0u, 0u, 0u);
    const int bin = turbid_orientation_bin(pc.normal.x, pc.normal.y, pc.normal.z);
    uvec2 run = uvec2(0u, 0u);
    if (pc.owner_index < pc.owner_count) run = turbid_owner_cells(pc.owner_index, pc.cell_count);
    if (run.x < run.y && bin >= 0) {
        const uint matched = turbid_deepest_cell(run.x, run.y, turbid_owner_point_code(pc.owner_index, pc.position));
        r.matched_depth = field_cells[matched].depth;
        const uint cell = turbid_populated_ancestor(matched, uint(bin));
        if (cell != kNoTurbidCell) {
            r.value = turbid_bin_value(cell * kTurbidBinsPerCell + uint(bin), pc.kind);
            r.fallback_depth = field_cells[cell].depth;
            r.found = 1u;
        }
    }
    result = r;
}
