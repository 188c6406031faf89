#pragma once
// Closed triangle boundary validation of Turbid owners: a boundary must be a
// consistently oriented, edge- and vertex-manifold surface without
// self-intersection whose connected shells are wound the way their nesting
// requires (outer shells and islands outward, cavities inward). The checks of
// a large boundary run over the calling OpenMP team (or a team of their own);
// each reports the same first failure as a check of one triangle, edge, vertex
// or pair after another would.
#include <cstdint>
#include <vector>

#include <functional>
#include <vector>

#include "turbid/turbid_description.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

// Work counters of the self-intersection test, filled when the caller asks.
struct TurbidBoundaryValidationStats {
    uint64_t triangle_pairs = 0;          // T (T - 1) / 2
    uint64_t broad_phase_operations = 0;  // pairs read from the triangle tree for the full box test
    uint64_t candidate_pairs = 0;         // pairs whose widened boxes overlapped
};

// Validates the boundary of owner `owner_index`: its own vertex and triangle
// ranges (and each of its parts) when per-owner offsets are supplied, else the
// whole geometry once, for owner 0. Assumes the offset tables were validated.
void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, uint64_t owner_index,
                                             bool per_owner_offsets_supplied);

// The same, returning the leaf order of the triangle tree (turbid_boundary_tree.hpp)
// it built over the owner's whole triangle range, for the sampler's index;
// empty when it validated only the owner's parts, or nothing (owners after the
// first without per-owner offsets).
// `tree_ready`, when given, is called with that order as soon as it is built,
// before the checks that follow it, so that the caller can start on it beside
// them; it is not called when the validation fails first.
std::vector<uint32_t> validate_owner_boundary_and_tree(
    const TurbidSamplingDebugRequest& request, uint64_t owner_index, bool per_owner_offsets_supplied,
    const std::function<void(const std::vector<uint32_t>&)>& tree_ready = {});

// Validates the request's whole vertex and triangle arrays as one boundary, under
// every component's transform and orientation. Throws std::invalid_argument.
void validate_closed_triangle_boundary(const TurbidSamplingDebugRequest& request,
                                       TurbidBoundaryValidationStats* stats = nullptr);

}  // namespace qaro::backend::turbid_sampling_debug_detail
