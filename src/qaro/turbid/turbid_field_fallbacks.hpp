#pragma once
// The leaf statistics every field build reports, over cells in host form: the
// largest leaf, the (leaf, bin) pairs whose empty bin a lookup answers from an
// ancestor, and the first such pair as a probe (the leaf cell's centre and the
// bin's centre direction). Which bins hold leaf area is the builder's to say.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "turbid/turbid_field_layout.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

struct TurbidFieldLeafStatistics {
    uint32_t max_leaf_samples = 0;
    uint32_t ancestor_fallback_count = 0;
    float3 fallback_probe_position{0.0f, 0.0f, 0.0f};
    float3 fallback_probe_normal{0.0f, 0.0f, 1.0f};
};

// Centre of a cell in its owner's bounds: (x + 0.5) / 2^depth of each axis, with
// x the cell's integer coordinate along its path.
inline float3 turbid_field_cell_centre(const TurbidFieldOwnerBounds& b, uint64_t path, uint32_t depth) {
    uint64_t ix = 0, iy = 0, iz = 0;
    for (int shift = 3 * static_cast<int>(depth) - 3; shift >= 0; shift -= 3) {
        const uint64_t o = (path >> shift) & 7u;
        ix = 2 * ix + (o & 1u), iy = 2 * iy + ((o >> 1) & 1u), iz = 2 * iz + ((o >> 2) & 1u);
    }
    const double cells = static_cast<double>(uint64_t{1} << depth);
    const auto centre = [cells](float lo, float hi, uint64_t i) {
        return static_cast<float>(static_cast<double>(lo) +
                                  (static_cast<double>(hi) - static_cast<double>(lo)) * ((i + 0.5) / cells));
    };
    return {centre(b.bounds_min.x, b.bounds_max.x, ix), centre(b.bounds_min.y, b.bounds_max.y, iy),
            centre(b.bounds_min.z, b.bounds_max.z, iz)};
}

// `populated(cell, bin)` tells whether bin `bin` of cell index `cell` holds leaf
// area; without `count_fallbacks` only the largest leaf is found.
template <typename Populated>
TurbidFieldLeafStatistics turbid_field_leaf_statistics(const std::vector<TurbidFieldCell>& cells,
                                                       const std::vector<TurbidFieldOwnerBounds>& bounds,
                                                       Populated&& populated, bool count_fallbacks = true) {
    TurbidFieldLeafStatistics out;
    for (uint32_t leaf = 0; leaf < cells.size(); ++leaf) {
        const TurbidFieldCell& cell = cells[leaf];
        if (!cell.leaf) continue;
        out.max_leaf_samples = std::max(out.max_leaf_samples, cell.sample_count);
        if (!count_fallbacks) continue;
        for (uint32_t b = 0; b < kTurbidFieldBinCount; ++b) {
            if (populated(leaf, b)) continue;
            uint32_t c = cell.parent_index;
            while (c != kTurbidFieldNoParent && !populated(c, b)) c = cells[c].parent_index;
            if (c == kTurbidFieldNoParent) continue;
            if (++out.ancestor_fallback_count != 1) continue;
            out.fallback_probe_position = turbid_field_cell_centre(bounds[cell.owner_index], cell.path, cell.depth);
            const TurbidFieldDirection d = turbid_field_bin_centre(b);
            out.fallback_probe_normal = {static_cast<float>(d.x), static_cast<float>(d.y), static_cast<float>(d.z)};
        }
    }
    return out;
}

}  // namespace qaro::backend
