#pragma once
// Per-item bodies of the device Turbid field work, written once for the host and
// the CUDA kernels: the bin slot of a sample, one slot's bin from the samples
// sorted into it, the fold of children into their parent cell, the observation
// spectra of a slot and a band, the slot a camera's leaf collision reads (the
// CPU camera and the OptiX camera program), and one lookup. The per-sample
// channel mix and emission spectra are the ones the host field and source
// builders use.
//
// Cells are the host octree's, owner after owner in depth-first pre-order, so an
// owner's cells form one run and a cell's subtree follows it directly.
#include <stdint.h>

#include "core/sensor.hpp"
#include "core/shared/periodic_tile.h"
#include "core/vec.hpp"
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "turbid/turbid_field_layout.hpp"
#include "turbid/turbid_samples.hpp"
#include "turbid/turbid_state_items.hpp"

namespace qaro::backend {

constexpr uint32_t kNoTurbidBinSlot = 0xFFFFFFFFu;  // sorts after every slot

// ---- shared per-sample values ----

// The sunlit/shaded mix of one channel value: p s in f32, the shaded share in f64.
QARO_HD double turbid_field_mixed_channel(float p, float sunlit, float shaded) {
    const double q = 1.0 - static_cast<double>(p);
    return static_cast<double>(p * sunlit) + q * static_cast<double>(shaded);
}

// Thermal emission of a sample at one band: Planck radiance of the two leaf
// temperatures mixed by p, times the band emissivity.
QARO_HD double turbid_thermal_emission(double p, float t_sunlit, float t_shaded, float wavelength_nm,
                                       float emissivity) {
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    return ((1.0 - p) * planck_radiance_f64(lambda, t_shaded) + p * planck_radiance_f64(lambda, t_sunlit)) *
           static_cast<double>(emissivity);
}

// SIF emission of a sample at one emission band: the fluorescence-weighted absorbed
// excitation (direct and diffuse rows of x bands) through one matrix row.
QARO_HD double turbid_sif_emission(double p, float phi_sunlit, float phi_shaded, const float* direct_row,
                                   const float* diffuse_row, const float* matrix_row, uint64_t x) {
    const double a = p * phi_sunlit, b = (1.0 - p) * phi_shaded;
    double f = 0.0;
    for (uint64_t k = 0; k < x; ++k) f += matrix_row[k] * (direct_row[k] * a + diffuse_row[k] * b);
    return f;
}

// ---- cells ----

// [first, end) of the owner's cells, which lie in one run ordered by owner.
template <typename Cell>
QARO_HD void turbid_owner_cell_range(const Cell* cells, uint32_t cell_count, uint32_t owner, uint32_t* first,
                                     uint32_t* end) {
    uint32_t lo = 0, hi = cell_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cells[mid].owner_index < owner) lo = mid + 1;
        else hi = mid;
    }
    *first = lo;
    hi = cell_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cells[mid].owner_index <= owner) lo = mid + 1;
        else hi = mid;
    }
    *end = lo;
}

// The deepest cell of [first, end) whose path matches the quantised point
// (first, the root, when none below it does).
template <typename Cell>
QARO_HD uint32_t turbid_deepest_matching_cell(const Cell* cells, uint64_t first, uint64_t end,
                                              const TurbidFieldSteps& q) {
    uint64_t best = first;
    for (uint64_t c = first + 1; c < end; ++c) {
        if (cells[c].depth == 0 || cells[c].depth <= cells[best].depth) continue;
        if (turbid_field_path(q, cells[c].depth) == cells[c].path) best = c;
    }
    return static_cast<uint32_t>(best);
}

QARO_HD TurbidFieldSteps turbid_device_steps(const float* p, const DeviceTurbidFieldBounds& b) {
    return turbid_field_steps(p, float3{b.lower[0], b.lower[1], b.lower[2]}, float3{b.upper[0], b.upper[1], b.upper[2]});
}

// ---- bin slots of the samples ----

struct TurbidFieldKeyArgs {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    uint32_t sample_count;
    uint32_t owner_count;
    uint32_t cell_count;
    uint32_t* keys;
    uint32_t* values;
};

// Sample i's slot: its owner's deepest cell holding it x 32 + its orientation bin.
QARO_HD void turbid_field_key_item(const TurbidFieldKeyArgs& a, uint32_t i) {
    a.values[i] = i;
    a.keys[i] = kNoTurbidBinSlot;
    const uint32_t o = turbid_owner_of_sample(a.owner_offsets, a.owner_count, i);
    if (o == a.owner_count) return;
    const turbid::TurbidLeafAreaSample& s = a.samples[i];
    const int32_t bin = turbid_field_orientation_bin_or_none(s.normal[0], s.normal[1], s.normal[2]);
    uint32_t first, end;
    turbid_owner_cell_range(a.cells, a.cell_count, o, &first, &end);
    if (bin < 0 || first == end) return;
    const uint32_t cell = turbid_deepest_matching_cell(a.cells, first, end, turbid_device_steps(s.position, a.bounds[o]));
    a.keys[i] = cell * kTurbidBinsPerCell + static_cast<uint32_t>(bin);
}

// [begin, end) of the sorted keys equal to `slot`.
QARO_HD void turbid_slot_range(const uint32_t* keys, uint32_t n, uint32_t slot, uint32_t* begin, uint32_t* end) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < slot) lo = mid + 1;
        else hi = mid;
    }
    *begin = lo;
    hi = n;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] <= slot) lo = mid + 1;
        else hi = mid;
    }
    *end = lo;
}

// ---- bins ----

struct TurbidFieldBinArgs {
    const float* state;  // 30 planes
    const uint32_t* keys;    // sorted
    const uint32_t* values;  // sample index of each key
    uint32_t sample_count;
    uint32_t slot_count;     // 32 x cells
    uint32_t source_field, direct_field, diffuse_field;
    DeviceTurbidFieldBin* bins;
};

// One slot's bin from the samples sorted into it, in sample order.
QARO_HD void reduce_turbid_field_bin(const TurbidFieldBinArgs& a, uint32_t slot) {
    uint32_t begin, end;
    turbid_slot_range(a.keys, a.sample_count, slot, &begin, &end);
    const uint64_t n = a.sample_count;
    TurbidBinSums s;
    for (uint32_t j = begin; j < end; ++j) {
        const uint64_t i = a.values[j];
        const double w = a.state[kTurbidLeafAreaPlane * n + i];
        const float p = a.state[kTurbidPSunPlane * n + i];
        const auto mixed = [&](uint32_t f) {
            return turbid_field_mixed_channel(p, a.state[turbid_state_plane(0, f) * n + i],
                                              a.state[turbid_state_plane(1, f) * n + i]);
        };
        s.weight += w;
        s.source += w * mixed(a.source_field);
        s.direct += w * mixed(a.direct_field);
        s.diffuse += w * mixed(a.diffuse_field);
    }
    a.bins[slot] = turbid_bin_from_sums(s);
}

struct TurbidFieldRollupArgs {
    const DeviceTurbidFieldCell* cells;
    uint32_t cell_count;
    uint32_t level;
    DeviceTurbidFieldBin* bins;
};

// Slot (cell p at depth `level`, bin b): its own sums plus those of its
// children, which lie in its subtree run right after it.
QARO_HD void rollup_turbid_field_bin(const TurbidFieldRollupArgs& a, uint32_t slot) {
    const uint32_t p = slot / kTurbidBinsPerCell, b = slot % kTurbidBinsPerCell;
    const DeviceTurbidFieldCell& parent = a.cells[p];
    if (parent.depth != a.level) return;
    const DeviceTurbidFieldBin& own = a.bins[slot];
    TurbidBinSums s;
    s.weight = turbid_bin_weight_sum(own);
    s.source = turbid_bin_source_sum(own);
    s.direct = turbid_bin_value(own, 1) * s.weight;
    s.diffuse = turbid_bin_value(own, 2) * s.weight;
    bool children = false;
    for (uint32_t c = p + 1; c < a.cell_count && a.cells[c].depth > parent.depth; ++c) {
        if (a.cells[c].parent_index != p) continue;
        const DeviceTurbidFieldBin& child = a.bins[uint64_t{c} * kTurbidBinsPerCell + b];
        const double w = turbid_bin_weight_sum(child);
        s.weight += w;
        s.source += turbid_bin_source_sum(child);
        s.direct += turbid_bin_value(child, 1) * w;
        s.diffuse += turbid_bin_value(child, 2) * w;
        children = true;
    }
    if (children) a.bins[slot] = turbid_bin_from_sums(s);
}

// ---- observation spectra ----

struct TurbidObservationArgs {
    const float* state;
    const float* direct_spectrum;   // sample-major, x excitation bands
    const float* diffuse_spectrum;
    const uint32_t* keys;
    const uint32_t* values;
    const float* wavelengths;  // b, nm
    const float* emissivity;   // b
    const float* forward;      // b x m
    const float* backward;     // b x m
    uint32_t sample_count;
    uint32_t slot_count;
    uint32_t band_count;        // b
    uint32_t excitation_count;  // m
    uint32_t kind;              // 1 thermal, 2 SIF
    float* front;  // (slot x b) + band
    float* back;
};

// Front and back emission of sample i at band j.
QARO_HD void turbid_sample_emission(const TurbidObservationArgs& a, uint64_t i, uint32_t j, double* front,
                                    double* back) {
    const uint64_t n = a.sample_count;
    const double p = a.state[kTurbidPSunPlane * n + i];
    if (a.kind == 1) {
        constexpr uint32_t kTemperature = 6;
        *front = *back = turbid_thermal_emission(p, a.state[turbid_state_plane(0, kTemperature) * n + i],
                                                 a.state[turbid_state_plane(1, kTemperature) * n + i],
                                                 a.wavelengths[j], a.emissivity[j]);
        return;
    }
    constexpr uint32_t kPhiF = 10;
    const uint64_t m = a.excitation_count;
    const float fs = a.state[turbid_state_plane(0, kPhiF) * n + i], fh = a.state[turbid_state_plane(1, kPhiF) * n + i];
    *front = turbid_sif_emission(p, fs, fh, a.direct_spectrum + i * m, a.diffuse_spectrum + i * m,
                                 a.forward + j * m, m);
    *back = turbid_sif_emission(p, fs, fh, a.direct_spectrum + i * m, a.diffuse_spectrum + i * m,
                                a.backward + j * m, m);
}

// Item (slot, band): the leaf-area weighted mean emission of the slot's samples.
QARO_HD void reduce_turbid_observation_item(const TurbidObservationArgs& a, uint64_t item) {
    const uint32_t slot = static_cast<uint32_t>(item / a.band_count), j = static_cast<uint32_t>(item % a.band_count);
    uint32_t begin, end;
    turbid_slot_range(a.keys, a.sample_count, slot, &begin, &end);
    double weight = 0.0, front = 0.0, back = 0.0;
    for (uint32_t k = begin; k < end; ++k) {
        const uint64_t i = a.values[k];
        const double w = a.state[kTurbidLeafAreaPlane * uint64_t{a.sample_count} + i];
        double f, g;
        turbid_sample_emission(a, i, j, &f, &g);
        weight += w;
        front += f * w;
        back += g * w;
    }
    a.front[item] = weight > 0.0 ? static_cast<float>(front / weight) : 0.0f;
    a.back[item] = weight > 0.0 ? static_cast<float>(back / weight) : 0.0f;
}

struct TurbidObservationRollupArgs {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBin* bins;  // rolled up already
    uint32_t cell_count;
    uint32_t level;
    uint32_t band_count;
    float* front;
    float* back;
};

// Item (slot, band) of a cell at depth `level`: its own mean and its children's,
// weighted by their bins' leaf area.
QARO_HD void rollup_turbid_observation_item(const TurbidObservationRollupArgs& a, uint64_t item) {
    const uint64_t slot = item / a.band_count, j = item % a.band_count;
    const uint32_t p = static_cast<uint32_t>(slot / kTurbidBinsPerCell), b = static_cast<uint32_t>(slot % kTurbidBinsPerCell);
    const DeviceTurbidFieldCell& parent = a.cells[p];
    if (parent.depth != a.level) return;
    double own_weight = 0.0;
    double weight = 0.0, front = 0.0, back = 0.0;
    bool children = false;
    for (uint32_t c = p + 1; c < a.cell_count && a.cells[c].depth > parent.depth; ++c) {
        if (a.cells[c].parent_index != p) continue;
        const uint64_t child = uint64_t{c} * kTurbidBinsPerCell + b;
        const double w = turbid_bin_weight_sum(a.bins[child]);
        weight += w;
        front += a.front[child * a.band_count + j] * w;
        back += a.back[child * a.band_count + j] * w;
        children = true;
    }
    if (!children) return;
    own_weight = turbid_bin_weight_sum(a.bins[slot]) - weight;  // leaf area of the cell's own samples
    if (own_weight > 0.0) {
        front += a.front[item] * own_weight;
        back += a.back[item] * own_weight;
        weight += own_weight;
    }
    a.front[item] = weight > 0.0 ? static_cast<float>(front / weight) : 0.0f;
    a.back[item] = weight > 0.0 ? static_cast<float>(back / weight) : 0.0f;
}

// ---- the observation slot of a leaf collision ----

enum class TurbidSlotStatus : uint32_t { found = 0, zero_normal = 1, no_populated_bin = 2 };

// Bin slot (cell x 32 + bin) whose observation spectra a leaf collision reads.
struct TurbidObservationSlot {
    uint32_t cell = 0;
    uint32_t bin = 0;
    TurbidSlotStatus status = TurbidSlotStatus::found;
};

// The populated bin of the cell whose centre direction lies closest to the
// normal (folded up, unit), the first on a tie; -1 when none is populated.
// `populated(cell, bin)` says whether a bin holds leaf area.
template <typename Populated>
QARO_HD int32_t turbid_nearest_populated_bin(const Populated& populated, uint32_t cell, const float* normal) {
    double nx = normal[0], ny = normal[1], nz = normal[2];
    if (nz < 0.0) nx = -nx, ny = -ny, nz = -nz;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    nx /= len, ny /= len, nz /= len;
    int32_t best = -1;
    double best_dot = 0.0;
    for (uint32_t b = 0; b < kTurbidBinsPerCell; ++b) {
        if (!populated(cell, b)) continue;
        const TurbidFieldDirection d = turbid_field_bin_centre(b);
        const double product = d.x * nx + d.y * ny + d.z * nz;
        if (best < 0 || product > best_dot) best = static_cast<int32_t>(b), best_dot = product;
    }
    return best;
}

// The slot of a collision at `position` with leaf normal `normal` in the owner
// whose cells are [first, end) (its root first) within bounds [lo, hi]: the
// deepest cell holding the point, the orientation bin of the normal, the
// nearest ancestor whose bin holds leaf area and, when none does, the populated
// bin of the root closest in direction to the normal. In a scene repeated over
// the tile `period` (0 x 0 for none) a collision inside a periodic image of
// the owner's crown is looked up where it lies in the crown itself.
template <typename Cell, typename Populated>
QARO_HD TurbidObservationSlot turbid_observation_slot(const Cell* cells, uint64_t first, uint64_t end,
                                                      const float3& lo, const float3& hi, const float2& period,
                                                      const float* position, const float* normal,
                                                      const Populated& populated) {
    TurbidObservationSlot s;
    const int32_t bin = turbid_field_orientation_bin_or_none(normal[0], normal[1], normal[2]);
    if (bin < 0) {
        s.status = TurbidSlotStatus::zero_normal;
        return s;
    }
    const float3 p = shared::periodic_point_in_box({position[0], position[1], position[2]}, lo, hi, period.x, period.y);
    uint32_t cell = turbid_deepest_matching_cell(cells, first, end, turbid_field_steps(&p.x, lo, hi));
    const uint32_t b = static_cast<uint32_t>(bin);
    while (!populated(cell, b) && cells[cell].parent_index != kNoTurbidParentCell) cell = cells[cell].parent_index;
    if (populated(cell, b)) {
        s.cell = cell, s.bin = b;
        return s;
    }
    const int32_t nearest = turbid_nearest_populated_bin(populated, static_cast<uint32_t>(first), normal);
    if (nearest < 0) s.status = TurbidSlotStatus::no_populated_bin;
    else s.cell = static_cast<uint32_t>(first), s.bin = static_cast<uint32_t>(nearest);
    return s;
}

// ---- one lookup ----

struct TurbidFieldLookupArgs {
    const DeviceTurbidFieldCell* cells;
    const DeviceTurbidFieldBounds* bounds;
    const DeviceTurbidFieldBin* bins;
    uint32_t owner_count;
    uint32_t cell_count;
    uint32_t owner_index;
    float3 position;
    float3 normal;
    uint32_t kind;  // 0 source, 1 direct, 2 diffuse
    DeviceLookup* result;
};

// Descends owner o's cells to the deepest one holding the point, takes the bin
// of the normal and climbs to the nearest populated ancestor.
QARO_HD void turbid_field_lookup_item(const TurbidFieldLookupArgs& a) {
    DeviceLookup r;
    uint32_t first = 0, end = 0;
    if (a.owner_index < a.owner_count) turbid_owner_cell_range(a.cells, a.cell_count, a.owner_index, &first, &end);
    const int32_t bin = turbid_field_orientation_bin_or_none(a.normal.x, a.normal.y, a.normal.z);
    if (first < end && bin >= 0) {
        const float p[3] = {a.position.x, a.position.y, a.position.z};
        uint32_t cell = turbid_deepest_matching_cell(a.cells, first, end, turbid_device_steps(p, a.bounds[a.owner_index]));
        r.matched_depth = a.cells[cell].depth;
        for (;;) {
            const DeviceTurbidFieldBin& hit = a.bins[uint64_t{cell} * kTurbidBinsPerCell + static_cast<uint32_t>(bin)];
            if (hit.weight > 0.0f) {
                r.value = turbid_bin_value(hit, a.kind);
                r.fallback_depth = a.cells[cell].depth;
                r.found = 1;
                break;
            }
            if (a.cells[cell].parent_index == kNoTurbidParentCell) break;
            cell = a.cells[cell].parent_index;
        }
    }
    *a.result = r;
}

}  // namespace qaro::backend
