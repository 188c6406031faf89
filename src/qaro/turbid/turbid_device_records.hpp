#pragma once
// Device records of a resident Turbid field, shared by both GPU backends and their
// device code: one octree cell (24 bytes), one owner's bounds (32 bytes), one
// orientation bin (32 bytes, 32 per cell, cell-major) and the 16-byte result of
// one device lookup. The layouts are a contract with the device programs, so
// every offset is pinned below. Instance map: one u32 per scene instance, the
// owner index or kNoTurbidOwner. Source buffers: per cell slot 32 x bands f32,
// bin-major ((cell x 32 + bin) x bands + band).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/vec.hpp"

namespace qaro::backend {

constexpr uint32_t kNoTurbidParentCell = 0xFFFFFFFFu;
constexpr uint32_t kNoTurbidOwner = 0xFFFFFFFFu;
constexpr uint32_t kTurbidBinsPerCell = 32;

struct DeviceTurbidFieldCell {
    uint64_t path = 0;                           // three bits per level below the owner's root
    uint32_t parent_index = kNoTurbidParentCell;  // in the same array; none for a root
    uint32_t owner_index = 0;
    uint32_t depth = 0;
    uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24, "Turbid field cell is a fixed device layout");
static_assert(offsetof(DeviceTurbidFieldCell, path) == 0, "Turbid field cell layout");
static_assert(offsetof(DeviceTurbidFieldCell, parent_index) == 8, "Turbid field cell layout");
static_assert(offsetof(DeviceTurbidFieldCell, owner_index) == 12, "Turbid field cell layout");
static_assert(offsetof(DeviceTurbidFieldCell, depth) == 16, "Turbid field cell layout");
static_assert(offsetof(DeviceTurbidFieldCell, sample_count) == 20, "Turbid field cell layout");

// The host octree names a cell by its key, (path << (36 - 3 depth)) | depth:
// the path sits above the six depth bits (depth <= 10), so a root's key is 0.
QARO_HD uint64_t turbid_field_cell_key(uint64_t path, uint32_t depth) { return (path << (36 - 3 * depth)) | depth; }
QARO_HD uint32_t turbid_field_key_depth(uint64_t key) { return static_cast<uint32_t>(key & 0x3F); }
QARO_HD uint64_t turbid_field_key_path(uint64_t key) { return key >> (36 - 3 * turbid_field_key_depth(key)); }

struct DeviceTurbidFieldBounds {
    float lower[3] = {0.0f, 0.0f, 0.0f};
    uint32_t pad0 = 0;
    float upper[3] = {0.0f, 0.0f, 0.0f};
    uint32_t pad1 = 0;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32, "Turbid owner bounds are a fixed device layout");
static_assert(offsetof(DeviceTurbidFieldBounds, lower) == 0, "Turbid owner bounds layout");
static_assert(offsetof(DeviceTurbidFieldBounds, pad0) == 12, "Turbid owner bounds layout");
static_assert(offsetof(DeviceTurbidFieldBounds, upper) == 16, "Turbid owner bounds layout");
static_assert(offsetof(DeviceTurbidFieldBounds, pad1) == 28, "Turbid owner bounds layout");

// The six channel words: the f64 leaf-area sum (words 0-1), the f32 direct and
// diffuse values (words 2 and 3) and the f64 source sum (words 4-5); each value
// is its channel's leaf-area-weighted sunlit/shaded mix over the weight. Folding
// a cell's children into it adds the sums, so the sums are kept beside the values
// readers use.
struct DeviceTurbidFieldBin {
    float weight = 0.0f;        // leaf area gathered in the bin; populated when > 0
    float source_value = 0.0f;  // weight x source_value is the bin's source integral
    uint32_t channel_words[6] = {};
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32, "Turbid orientation bin is a fixed device layout");
static_assert(offsetof(DeviceTurbidFieldBin, weight) == 0, "Turbid orientation bin layout");
static_assert(offsetof(DeviceTurbidFieldBin, source_value) == 4, "Turbid orientation bin layout");
static_assert(offsetof(DeviceTurbidFieldBin, channel_words) == 8, "Turbid orientation bin layout");

QARO_HD double turbid_bin_weight_sum(const DeviceTurbidFieldBin& bin) {
    double v;
    memcpy(&v, &bin.channel_words[0], sizeof v);
    return v;
}

QARO_HD double turbid_bin_source_sum(const DeviceTurbidFieldBin& bin) {
    double v;
    memcpy(&v, &bin.channel_words[4], sizeof v);
    return v;
}

// The value a lookup of `kind` returns: 0 source, 1 direct, 2 diffuse.
QARO_HD float turbid_bin_value(const DeviceTurbidFieldBin& bin, uint32_t kind) {
    if (kind == 0) return bin.source_value;
    float v;
    memcpy(&v, &bin.channel_words[kind == 1 ? 2 : 3], sizeof v);
    return v;
}

// The leaf-area sum and the three channel sums of a bin.
struct TurbidBinSums {
    double weight = 0.0, source = 0.0, direct = 0.0, diffuse = 0.0;
};

QARO_HD DeviceTurbidFieldBin turbid_bin_from_sums(const TurbidBinSums& s) {
    DeviceTurbidFieldBin bin;
    bin.weight = static_cast<float>(s.weight);
    float direct = 0.0f, diffuse = 0.0f;
    if (s.weight > 0.0) {
        bin.source_value = static_cast<float>(s.source / s.weight);
        direct = static_cast<float>(s.direct / s.weight);
        diffuse = static_cast<float>(s.diffuse / s.weight);
    }
    memcpy(&bin.channel_words[0], &s.weight, sizeof s.weight);
    memcpy(&bin.channel_words[2], &direct, sizeof direct);
    memcpy(&bin.channel_words[3], &diffuse, sizeof diffuse);
    memcpy(&bin.channel_words[4], &s.source, sizeof s.source);
    return bin;
}

// The record one device lookup writes.
struct DeviceLookup {
    float value = 0.0f;
    uint32_t matched_depth = 0;
    uint32_t fallback_depth = 0;
    uint32_t found = 0;  // non-zero when a populated bin supplied the value
};
static_assert(sizeof(DeviceLookup) == 16, "Turbid lookup result is a fixed device layout");
static_assert(offsetof(DeviceLookup, matched_depth) == 4, "Turbid lookup result layout");
static_assert(offsetof(DeviceLookup, fallback_depth) == 8, "Turbid lookup result layout");
static_assert(offsetof(DeviceLookup, found) == 12, "Turbid lookup result layout");

}  // namespace qaro::backend
