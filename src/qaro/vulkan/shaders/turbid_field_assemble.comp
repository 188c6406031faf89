#version 460
#extension GL_GOOGLE_include_directive : require
// The octree topology and orientation bins of one Turbid field, built from a
// resident domain's samples and state in eight passes (push word 0):
//   0  clear every bin and mark every cell slot unused;
//   1  per sample: its depth-10 point code in its owner's bounds (the host's
//      exact quantisation) and its orientation bin, with its index, into D;
//   2  per owner, n odd-even transposition phases sort the owner's run of D by
//      (code, sample index), so every cell's samples form one run;
//   3  per sorted sample: the cells whose run starts at it (a cell exists when
//      its parent holds more samples than the leaf cap), into A;
//   4  inclusive scan of those counts over all samples, ping-pong between A
//      and B;
//   5  per owner: its slot range (root first, then its cells in sorted order),
//      the root record and the total;
//   6  per sorted sample: the records of the cells starting at it;
//   7  per cell slot and bin: the bin's sums over the cell's run of samples.
// The cells of an owner so come out in key order (path left-aligned, then
// depth), the host tree's depth-first pre-order. Status word 0: 1 when depth 10
// cannot meet the leaf cap, 2 when the capacity cannot hold the tree.
layout(local_size_x = 128) in;

#define QARO_B_FIELD_CELLS 3
#define QARO_B_FIELD_BOUNDS 4
#define QARO_B_FIELD_BINS 5
#define QARO_FIELD_WRITES
#include "turbid_field_cells.glsl"

// 24 words per sample: id (2), position (3), normal (3), weight, reserved, ids.
layout(std430, set = 0, binding = 0) readonly buffer Samples { float sample_words[]; };
// 30 planes of sample-count floats: p_sun, 14 sunlit, 14 shaded quantities, leaf area.
layout(std430, set = 0, binding = 1) readonly buffer StatePlanes { float planes[]; };
layout(std430, set = 0, binding = 2) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 6) buffer ScratchA { uint scratch_a[]; };
layout(std430, set = 0, binding = 7) buffer ScratchB { uint scratch_b[]; };
// First slot, reserved slots, used slots, scan selector.
layout(std430, set = 0, binding = 8) buffer OwnerRanges { uvec4 owner_ranges[]; };
// Result code, classify, scan and fill invocations, cells built.
layout(std430, set = 0, binding = 9) buffer Status { uint status[5]; };
// Per sorted position: point code, sample index, orientation bin.
layout(std430, set = 0, binding = 10) buffer ScratchD { uint sorted[]; };

layout(push_constant) uniform Push {
    uint pass_id;
    uint sample_count;
    uint owner_count;
    uint capacity;
    uint source_field;
    uint direct_field;
    uint diffuse_field;
    uint leaf_cap;
    uint arg0;  // owner (pass 2) or scan selector (passes 4, 5)
    uint arg1;  // sort phase (pass 2) or scan stride (pass 4)
    uint owner_first;
    uint owner_samples;
} pc;

#include "dispatch_index.glsl"
#include "turbid_process_common.glsl"
#include "turbid_sample_records.glsl"

const uint kNoBin = 0xFFFFFFFFu;

// Owner of sample (or sorted position) i; sorting keeps every sample in its owner's run.
uint owner_of(uint i) { return owner_of_sample(i, pc.owner_count); }

uint code_at(uint s) { return sorted[3u * s]; }

// [lo, hi) of the positions of [begin, end) whose code starts with `prefix` at `depth`.
uvec2 prefix_run(uint begin, uint end, uint prefix, uint depth) {
    uint lo = begin, hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (turbid_code_prefix(code_at(mid), depth) < prefix) lo = mid + 1u;
        else hi = mid;
    }
    const uint first = lo;
    hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (turbid_code_prefix(code_at(mid), depth) <= prefix) lo = mid + 1u;
        else hi = mid;
    }
    return uvec2(first, lo);
}

uint run_count(uint begin, uint end, uint code, uint depth) {
    if (depth == 0u) return end - begin;
    const uvec2 run = prefix_run(begin, end, turbid_code_prefix(code, depth), depth);
    return run.y - run.x;
}

// Shallowest depth whose cell run starts at sorted position s (11 for none).
uint first_start_depth(uint s, uint begin) {
    if (s == begin) return 1u;
    const uint differ = code_at(s) ^ code_at(s - 1u);
    if (differ == 0u) return 11u;
    return 10u - uint(findMSB(differ)) / 3u;
}

// The cells whose run starts at sorted position s of the owner's run [begin,
// end): depths first .. first + count - 1. Sets `too_deep` when a depth-10 cell
// holds more than the leaf cap.
uint started_cells(uint s, uint begin, uint end, out uint first, out bool too_deep) {
    first = first_start_depth(s, begin);
    too_deep = false;
    const uint code = code_at(s);
    uint count = 0u;
    for (uint d = first; d <= 10u; ++d) {
        if (run_count(begin, end, code, d - 1u) <= pc.leaf_cap) break;
        count += 1u;
        if (d == 10u && run_count(begin, end, code, 10u) > pc.leaf_cap) too_deep = true;
    }
    return count;
}

// Inclusive scan of the started cells at position i (0 before position 0).
uint scanned(uint selector, uint i) { return selector == 0u ? scratch_a[i] : scratch_b[i]; }
uint scanned_before(uint selector, uint i) { return i == 0u ? 0u : scanned(selector, i - 1u); }

void clear_slots(uint t) {
    if (t >= kTurbidBinsPerCell * pc.capacity) return;
    TurbidFieldBin empty;
    empty.weight = 0.0;
    empty.source_value = 0.0;
    for (int w = 0; w < 6; ++w) empty.words[w] = 0u;
    field_bins[t] = empty;
    if (t < pc.capacity) field_cells[t] = TurbidFieldCell(uvec2(0u, 0u), kNoTurbidCell, kNoTurbidCell, 0u, kNoTurbidCell);
}

void classify_sample(uint i) {
    if (i >= pc.sample_count) return;
    const vec3 n = sample_normal(i);
    const int bin = turbid_orientation_bin(n.x, n.y, n.z);
    sorted[3u * i] = turbid_owner_point_code(owner_of(i), sample_position(i));
    sorted[3u * i + 1u] = i;
    sorted[3u * i + 2u] = bin < 0 ? kNoBin : uint(bin);
    atomicAdd(status[1], 1u);
}

void transposition_step(uint j) {
    const uint a = pc.owner_first + 2u * j + (pc.arg1 & 1u);
    if (a + 1u >= pc.owner_first + pc.owner_samples) return;
    const uvec3 x = uvec3(sorted[3u * a], sorted[3u * a + 1u], sorted[3u * a + 2u]);
    const uvec3 y = uvec3(sorted[3u * a + 3u], sorted[3u * a + 4u], sorted[3u * a + 5u]);
    if (x.x < y.x || (x.x == y.x && x.y <= y.y)) return;
    sorted[3u * a] = y.x, sorted[3u * a + 1u] = y.y, sorted[3u * a + 2u] = y.z;
    sorted[3u * a + 3u] = x.x, sorted[3u * a + 4u] = x.y, sorted[3u * a + 5u] = x.z;
}

void count_cells(uint s) {
    if (s >= pc.sample_count) return;
    const uint o = owner_of(s);
    uint first;
    bool too_deep;
    scratch_a[s] = started_cells(s, owner_begin(o), owner_end(o), first, too_deep);
    if (too_deep) atomicCompSwap(status[0], 0u, 1u);
}

void scan_step(uint i) {
    if (i >= pc.sample_count) return;
    const uint stride = pc.arg1;
    if (pc.arg0 == 0u) scratch_b[i] = scratch_a[i] + (i >= stride ? scratch_a[i - stride] : 0u);
    else scratch_a[i] = scratch_b[i] + (i >= stride ? scratch_b[i - stride] : 0u);
    atomicAdd(status[2], 1u);
}

void place_owner(uint o) {
    if (o >= pc.owner_count) return;
    const uint begin = owner_begin(o), end = owner_end(o);
    const uint before = scanned_before(pc.arg0, begin);
    const uint inside = end == begin ? 0u : scanned(pc.arg0, end - 1u) - before;
    const uint first = o + before;
    const uint used = 1u + inside;
    owner_ranges[o] = uvec4(first, used, used, pc.arg0);
    if (first < pc.capacity)
        field_cells[first] = TurbidFieldCell(uvec2(0u, 0u), kNoTurbidCell, o, 0u, end - begin);
    if (o + 1u == pc.owner_count) {
        const uint total = pc.owner_count + scanned(pc.arg0, pc.sample_count - 1u);
        status[4] = total;
        if (total > pc.capacity) atomicCompSwap(status[0], 0u, 2u);
    }
}

// Slot of the cell of `depth` whose run starts at sorted position s.
uint cell_slot(uint o, uint s, uint depth, uint first_depth) {
    const uvec4 range = owner_ranges[o];
    return range.x + 1u + scanned_before(range.w, s) - scanned_before(range.w, owner_begin(o)) + (depth - first_depth);
}

void write_cells(uint s) {
    if (s >= pc.sample_count || status[0] != 0u) return;
    const uint o = owner_of(s);
    const uint begin = owner_begin(o), end = owner_end(o);
    uint first;
    bool too_deep;
    const uint count = started_cells(s, begin, end, first, too_deep);
    const uint code = code_at(s);
    for (uint d = first; d < first + count; ++d) {
        const uint slot = cell_slot(o, s, d, first);
        uint parent = slot - 1u;
        if (d == 1u) {
            parent = owner_ranges[o].x;
        } else if (d == first) {
            const uint p = prefix_run(begin, end, turbid_code_prefix(code, d - 1u), d - 1u).x;
            parent = cell_slot(o, p, d - 1u, first_start_depth(p, begin));
        }
        const uint path = turbid_code_prefix(code, d) >> (30u - 3u * d);
        if (slot < pc.capacity)
            field_cells[slot] = TurbidFieldCell(uvec2(path, 0u), parent, o, d, run_count(begin, end, code, d));
    }
}

float plane_value(uint plane, uint i) { return planes[plane_index(plane, i, pc.sample_count)]; }

// The sunlit/shaded mix of state quantity f of sample i.
float mixed(uint f, uint i, float p) {
    precise float v = p * plane_value(state_plane(kSunlit, f), i) + (1.0 - p) * plane_value(state_plane(kShaded, f), i);
    return v;
}

// An f32 as the little-endian words of the equal f64 (zero for a subnormal).
uvec2 double_words(float v) {
    const uint bits = floatBitsToUint(v);
    const uint sign = bits & 0x80000000u;
    const uint exponent = (bits >> 23u) & 0xFFu;
    const uint fraction = bits & 0x7FFFFFu;
    if (exponent == 0u) return uvec2(0u, sign);
    const uint wide = exponent == 255u ? 2047u : exponent + 896u;
    return uvec2(fraction << 29u, sign | (wide << 20u) | (fraction >> 3u));
}

void fill_bin(uint t) {
    if (t >= kTurbidBinsPerCell * pc.capacity || status[0] != 0u) return;
    const uint c = t / kTurbidBinsPerCell, b = t % kTurbidBinsPerCell;
    if (c >= status[4]) return;
    const TurbidFieldCell cell = field_cells[c];
    const uint begin = owner_begin(cell.owner_index), end = owner_end(cell.owner_index);
    uvec2 run = uvec2(begin, end);
    if (cell.depth > 0u) run = prefix_run(begin, end, turbid_aligned_path(cell.path.x, cell.depth), cell.depth);
    CompensatedSum weight = CompensatedSum(0.0, 0.0), source = weight, direct = weight, diffuse = weight;
    for (uint s = run.x; s < run.y; ++s) {
        if (sorted[3u * s + 2u] != b) continue;
        const uint i = sorted[3u * s + 1u];
        const float w = plane_value(kLeafAreaPlane, i);
        const float p = plane_value(kPSunPlane, i);
        weight = compensated_add(weight, w);
        source = compensated_add(source, w * mixed(pc.source_field, i, p));
        direct = compensated_add(direct, w * mixed(pc.direct_field, i, p));
        diffuse = compensated_add(diffuse, w * mixed(pc.diffuse_field, i, p));
    }
    const float W = compensated_value(weight);
    const float S = compensated_value(source);
    TurbidFieldBin bin;
    bin.weight = W;
    bin.source_value = W > 0.0 ? S / W : 0.0;
    const uvec2 w64 = double_words(W), s64 = double_words(S);
    bin.words[0] = w64.x;
    bin.words[1] = w64.y;
    bin.words[2] = floatBitsToUint(W > 0.0 ? compensated_value(direct) / W : 0.0);
    bin.words[3] = floatBitsToUint(W > 0.0 ? compensated_value(diffuse) / W : 0.0);
    bin.words[4] = s64.x;
    bin.words[5] = s64.y;
    field_bins[t] = bin;
    atomicAdd(status[3], 1u);
}

void main() {
    const uint item = dispatch_item_index();
    switch (pc.pass_id) {
        case 0u: clear_slots(item); break;
        case 1u: classify_sample(item); break;
        case 2u: transposition_step(item); break;
        case 3u: count_cells(item); break;
        case 4u: scan_step(item); break;
        case 5u: place_owner(item); break;
        case 6u: write_cells(item); break;
        default: fill_bin(item); break;
    }
}
