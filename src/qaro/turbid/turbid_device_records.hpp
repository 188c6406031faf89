#pragma once
// Device records of a resident Turbid field, shared by both GPU backends and their
// device code: one octree cell (24 bytes), one owner's bounds (32 bytes) and one
// orientation bin (32 bytes, 32 per cell).
#include <cstdint>

namespace qaro::backend {

constexpr uint32_t kNoTurbidParentCell = 0xFFFFFFFFu;
constexpr uint32_t kTurbidBinsPerCell = 32;

struct DeviceTurbidFieldCell {
    uint64_t path = 0;                           // three bits per level below the owner's root
    uint32_t parent_index = kNoTurbidParentCell;  // in the same array; none for a root
    uint32_t owner_index = 0;
    uint32_t depth = 0;
    uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24, "Turbid field cell is a fixed device layout");

struct DeviceTurbidFieldBounds {
    float lower[3] = {0.0f, 0.0f, 0.0f};
    uint32_t pad0 = 0;
    float upper[3] = {0.0f, 0.0f, 0.0f};
    uint32_t pad1 = 0;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32, "Turbid owner bounds are a fixed device layout");

struct DeviceTurbidFieldBin {
    float weight = 0.0f;        // leaf area gathered in the bin; populated when > 0
    float source_value = 0.0f;  // weight x source_value is the bin's source integral
    uint32_t channel_words[6] = {};
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32, "Turbid orientation bin is a fixed device layout");

}  // namespace qaro::backend
