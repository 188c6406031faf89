#pragma once
// Closed triangle boundary validation of Turbid owners: a boundary must be a
// consistently oriented, edge- and vertex-manifold surface without
// self-intersection whose connected shells are wound the way their nesting
// requires (outer shells and islands outward, cavities inward).
#include <cstdint>

#include "turbid/turbid_description.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

// Work counters of the self-intersection sweep, filled when the caller asks.
struct TurbidBoundaryValidationStats {
    uint64_t triangle_pairs = 0;          // T (T - 1) / 2
    uint64_t broad_phase_operations = 0;  // pairs visited in the sweep's active list
    uint64_t candidate_pairs = 0;         // pairs whose widened boxes overlapped
};

// Validates the boundary of owner `owner_index`: its own vertex and triangle
// ranges (and each of its parts) when per-owner offsets are supplied, else the
// whole geometry once, for owner 0. Assumes the offset tables were validated.
void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, uint64_t owner_index,
                                             bool per_owner_offsets_supplied);

// Validates the request's whole vertex and triangle arrays as one boundary, under
// every component's transform and orientation. Throws std::invalid_argument.
void validate_closed_triangle_boundary(const TurbidSamplingDebugRequest& request,
                                       TurbidBoundaryValidationStats* stats = nullptr);

}  // namespace qaro::backend::turbid_sampling_debug_detail
