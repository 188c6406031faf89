// A resident Turbid field as the Vulkan kernels and the camera program read it:
// the device records of turbid/turbid_device_records.hpp and the walk of one
// query, from the owner's run of cells to the deepest cell holding a point and
// the nearest ancestor whose orientation bin holds leaf area.
//
// Cells lie owner after owner, each owner's cells in the order of their key
// (path left-aligned, then depth): the host tree's depth-first pre-order, root
// first, a cell's first child right after it. Unused slots carry the owner
// kNoTurbidCell, so they sort after every owner.
//
// The including shader defines the binding numbers QARO_B_FIELD_CELLS,
// QARO_B_FIELD_BOUNDS and QARO_B_FIELD_BINS, and QARO_FIELD_WRITES when it
// writes cells and bins.
#ifndef QARO_TURBID_FIELD_CELLS_GLSL
#define QARO_TURBID_FIELD_CELLS_GLSL
#include "core/shared/turbid_field_formulas.h"

const uint kNoTurbidCell = 0xFFFFFFFFu;
const uint kTurbidBinsPerCell = 32u;

struct TurbidFieldCell {
    uvec2 path;  // u64, three bits per level below the root
    uint parent_index;
    uint owner_index;
    uint depth;
    uint sample_count;
};

struct TurbidFieldBounds {
    vec3 lower;
    uint pad0;
    vec3 upper;
    uint pad1;
};

// Words 0-1: the leaf area as an f64; 2, 3: the direct and diffuse values (f32);
// 4-5: the source integral as an f64.
struct TurbidFieldBin {
    float weight;
    float source_value;
    uint words[6];
};

#ifdef QARO_FIELD_WRITES
#define QARO_FIELD_ACCESS
#else
#define QARO_FIELD_ACCESS readonly
#endif
layout(set = 0, binding = QARO_B_FIELD_CELLS, std430) QARO_FIELD_ACCESS buffer FieldCells { TurbidFieldCell field_cells[]; };
layout(set = 0, binding = QARO_B_FIELD_BOUNDS, std430) readonly buffer FieldBounds { TurbidFieldBounds field_bounds[]; };
layout(set = 0, binding = QARO_B_FIELD_BINS, std430) QARO_FIELD_ACCESS buffer FieldBins { TurbidFieldBin field_bins[]; };

// A cell's path left-aligned to 30 bits: its place among its owner's cells.
uint turbid_aligned_path(uint path, uint depth) { return depth == 0u ? 0u : path << (30u - 3u * depth); }

// The point code's path at `depth`, left-aligned.
uint turbid_code_prefix(uint code, uint depth) {
    const uint shift = 30u - 3u * depth;
    return (code >> shift) << shift;
}

// [first, end) of the owner's cells among the first `count` slots.
uvec2 turbid_owner_cells(uint owner, uint count) {
    uint lo = 0u, hi = count;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (field_cells[mid].owner_index < owner) lo = mid + 1u;
        else hi = mid;
    }
    const uint first = lo;
    hi = count;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (field_cells[mid].owner_index <= owner) lo = mid + 1u;
        else hi = mid;
    }
    return uvec2(first, lo);
}

bool turbid_cell_before(uint c, uint aligned, uint depth) {
    const uint d = field_cells[c].depth;
    const uint a = turbid_aligned_path(field_cells[c].path.x, d);
    return a < aligned || (a == aligned && d < depth);
}

// The cell (aligned path, depth) of [first, end), or kNoTurbidCell.
uint turbid_find_cell(uint first, uint end, uint aligned, uint depth) {
    uint lo = first, hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (turbid_cell_before(mid, aligned, depth)) lo = mid + 1u;
        else hi = mid;
    }
    if (lo >= end || field_cells[lo].depth != depth ||
        turbid_aligned_path(field_cells[lo].path.x, depth) != aligned)
        return kNoTurbidCell;
    return lo;
}

// Depth-10 point code of p within the owner's bounds (the host's quantisation).
uint turbid_owner_point_code(uint owner, vec3 p) {
    const TurbidFieldBounds b = field_bounds[owner];
    return turbid_point_code(turbid_axis_step(p.x, b.lower.x, b.upper.x), turbid_axis_step(p.y, b.lower.y, b.upper.y),
                             turbid_axis_step(p.z, b.lower.z, b.upper.z));
}

// The deepest cell of the owner's run [first, end) on the path of `code`; the
// root `first` when no deeper cell holds it. A missing cell has no descendants.
uint turbid_deepest_cell(uint first, uint end, uint code) {
    uint best = first;
    for (uint d = 1u; d <= 10u; ++d) {
        const uint c = turbid_find_cell(best + 1u, end, turbid_code_prefix(code, d), d);
        if (c == kNoTurbidCell) break;
        best = c;
    }
    return best;
}

// The first cell from `cell` up through its ancestors whose bin `bin` holds leaf
// area, or kNoTurbidCell.
uint turbid_populated_ancestor(uint cell, uint bin) {
    for (uint level = 0u; level <= 10u && cell != kNoTurbidCell; ++level) {
        if (field_bins[cell * kTurbidBinsPerCell + bin].weight > 0.0) return cell;
        cell = field_cells[cell].parent_index;
    }
    return kNoTurbidCell;
}

// The value of channel `kind` (0 source, 1 direct, 2 diffuse) of a bin.
float turbid_bin_value(uint slot, uint kind) {
    if (kind == 0u) return field_bins[slot].source_value;
    return uintBitsToFloat(field_bins[slot].words[kind == 1u ? 2 : 3]);
}

#endif
