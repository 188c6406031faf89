#pragma once
// The self-intersection test of one closed boundary: every pair of triangles
// whose boxes, widened by 1e-7 of the boundary's largest extent, overlap goes
// to the exact predicate. The pairs are found by walking the boundary's
// triangle tree once per triangle, over the run's OpenMP team; they are the
// pairs a sweep over the same boxes would find, in another order, and any one
// that meets beyond its shared corner or edge refuses the boundary with the
// same message.
#include <cstdint>
#include <vector>

#include "turbid/turbid_boundary.hpp"
#include "turbid/turbid_boundary_view.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

// `corners` holds three per triangle; `tree_order` the triangles in the leaf
// order of the boundary's tree. With `stats`, broad_phase_operations counts
// the pairs read from the tree's leaves for the full box test.
void check_self_intersection(const BoundaryView& b, const turbid::ScratchVector<TurbidSamplingFloat3>& corners,
                             const std::vector<uint32_t>& tree_order, TurbidBoundaryValidationStats* stats);

// True when two triangles that share the corners marked in `shared_a` and
// `shared_b` (one corner or one edge; masks of corner positions) are proven
// not to meet beyond them, so that triangle_intersection_exceeds_shared_simplex
// would return false for them; false when the proof's margins do not hold.
bool adjacent_pair_stays_apart(const TurbidSamplingFloat3 a[3], unsigned shared_a, const TurbidSamplingFloat3 b[3],
                               unsigned shared_b);

}  // namespace qaro::backend::turbid_sampling_debug_detail
