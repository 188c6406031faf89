#version 460
#extension GL_GOOGLE_include_directive : require
// The thermal or SIF emission spectra of a built Turbid field, front and back,
// per cell slot, orientation bin and band (bin-major: (cell x 32 + bin) x bands
// + band), each the leaf-area weighted mean over the samples of the cell and
// bin; empty bins hold 0.
//   pass 0: one invocation per leaf cell scans its owner's samples for those
//           in the leaf (the host's quantisation) and writes the leaf's means;
//   pass 1: per (cell, bin, band) of an inner cell at depth `level` (9 down to
//           0), the mean of its children's means weighted by their bins' leaf
//           area (an inner cell's samples all lie in its children).
// Thermal emission of a sample: ((1 - p) B(T_shaded) + p B(T_sunlit)) x the
// band's emissivity, front = back. SIF: with E_k = direct_k p phi_sunlit +
// diffuse_k (1 - p) phi_shaded over the excitation bands, front = F E and back
// = B E (matrix rows per emission band).
layout(local_size_x = 128) in;

#define QARO_B_FIELD_CELLS 5
#define QARO_B_FIELD_BOUNDS 6
#define QARO_B_FIELD_BINS 7
#include "turbid_field_cells.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Samples { float sample_words[]; };
layout(std430, set = 0, binding = 1) readonly buffer StatePlanes { float planes[]; };
// Per sample and excitation band, sample-major (the state buffer stands in for a thermal field).
layout(std430, set = 0, binding = 2) readonly buffer DirectSpectrum { float direct_spectrum[]; };
layout(std430, set = 0, binding = 3) readonly buffer DiffuseSpectrum { float diffuse_spectrum[]; };
layout(std430, set = 0, binding = 4) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 8) readonly buffer Wavelengths { float wavelengths[]; };
// Thermal: emissivity per band. SIF: forward matrix [band][excitation band].
layout(std430, set = 0, binding = 9) readonly buffer FirstTable { float first_table[]; };
// Thermal: one zero. SIF: backward matrix.
layout(std430, set = 0, binding = 10) readonly buffer SecondTable { float second_table[]; };
layout(std430, set = 0, binding = 11) buffer FrontSource { float front[]; };
layout(std430, set = 0, binding = 12) buffer BackSource { float back[]; };

layout(push_constant) uniform Push {
    uint pass_id;
    uint kind;
    uint sample_count;
    uint cell_count;
    uint band_count;
    uint excitation_count;
    uint level;
    uint zero;
} pc;

#include "dispatch_index.glsl"
#include "turbid_process_common.glsl"
#include "turbid_sample_records.glsl"

const uint kThermal = 1u;

float plane_value(uint plane, uint i) { return planes[plane_index(plane, i, pc.sample_count)]; }

bool inner_cell(uint c) { return c + 1u < pc.cell_count && field_cells[c + 1u].parent_index == c; }

uint value_index(uint c, uint bin, uint band) { return (c * kTurbidBinsPerCell + bin) * pc.band_count + band; }

// Front (x) and back (y) emission of sample i in band j.
vec2 sample_emission(uint i, uint j) {
    const float p = plane_value(kPSunPlane, i);
    if (pc.kind == kThermal) {
        const float wavelength = wavelengths[j];
        const float e = ((1.0 - p) * planck_radiance_f32(wavelength, plane_value(state_plane(kShaded, kTemperature), i)) +
                         p * planck_radiance_f32(wavelength, plane_value(state_plane(kSunlit, kTemperature), i))) *
                        first_table[j];
        return vec2(e, e);
    }
    const float a = p * plane_value(state_plane(kSunlit, kPhiF), i);
    const float b = (1.0 - p) * plane_value(state_plane(kShaded, kPhiF), i);
    const uint m = pc.excitation_count;
    vec2 e = vec2(0.0);
    for (uint k = 0u; k < m; ++k) {
        const float excitation = direct_spectrum[i * m + k] * a + diffuse_spectrum[i * m + k] * b;
        e += vec2(first_table[j * m + k], second_table[j * m + k]) * excitation;
    }
    return e;
}

void reduce_leaf(uint c) {
    const TurbidFieldCell cell = field_cells[c];
    const uint aligned = turbid_aligned_path(cell.path.x, cell.depth);
    const uint begin = owner_begin(cell.owner_index), end = owner_end(cell.owner_index);
    float weight[32];
    for (uint b = 0u; b < kTurbidBinsPerCell; ++b) {
        weight[b] = 0.0;
        for (uint j = 0u; j < pc.band_count; ++j) front[value_index(c, b, j)] = back[value_index(c, b, j)] = 0.0;
    }
    for (uint i = begin; i < end; ++i) {
        if (turbid_code_prefix(turbid_owner_point_code(cell.owner_index, sample_position(i)), cell.depth) != aligned)
            continue;
        const vec3 n = sample_normal(i);
        const int bin = turbid_orientation_bin(n.x, n.y, n.z);
        if (bin < 0) continue;
        const float area = plane_value(kLeafAreaPlane, i);
        weight[bin] += area;
        for (uint j = 0u; j < pc.band_count; ++j) {
            const vec2 e = sample_emission(i, j) * area;
            front[value_index(c, uint(bin), j)] += e.x;
            back[value_index(c, uint(bin), j)] += e.y;
        }
    }
    for (uint b = 0u; b < kTurbidBinsPerCell; ++b) {
        if (!(weight[b] > 0.0)) continue;
        for (uint j = 0u; j < pc.band_count; ++j) {
            front[value_index(c, b, j)] /= weight[b];
            back[value_index(c, b, j)] /= weight[b];
        }
    }
}

void roll_up(uint item) {
    const uint slot = item / pc.band_count, j = item % pc.band_count;
    const uint c = slot / kTurbidBinsPerCell, b = slot % kTurbidBinsPerCell;
    if (c >= pc.cell_count || field_cells[c].depth != pc.level || !inner_cell(c)) return;
    float weight = 0.0;
    vec2 sum = vec2(0.0);
    for (uint child = c + 1u; child < pc.cell_count && field_cells[child].depth > pc.level; ++child) {
        if (field_cells[child].parent_index != c) continue;
        const float w = field_bins[child * kTurbidBinsPerCell + b].weight;
        weight += w;
        sum += vec2(front[value_index(child, b, j)], back[value_index(child, b, j)]) * w;
    }
    const vec2 mean = weight > 0.0 ? sum / weight : vec2(0.0);
    front[item] = mean.x;
    back[item] = mean.y;
}

void main() {
    const uint item = dispatch_item_index();
    const uint per_cell = kTurbidBinsPerCell * pc.band_count;
    if (item >= pc.cell_count * per_cell) return;
    if (pc.pass_id == 0u) {
        if (item % per_cell == 0u && !inner_cell(item / per_cell)) reduce_leaf(item / per_cell);
        return;
    }
    roll_up(item);
}
