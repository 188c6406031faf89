#pragma once
// The winding of a closed boundary's connected shells against their nesting:
// shells at even depth (outer shells and islands) must enclose positive
// volume under each component's transform and orientation, shells at odd
// depth (cavities) negative volume.
#include <cstdint>
#include <vector>

#include "turbid/turbid_boundary_edges.hpp"
#include "turbid/turbid_description.hpp"
#include "turbid/turbid_scratch_memory.hpp"

namespace qaro::backend::turbid_sampling_debug_detail {

// `corners` holds three per triangle; `edges` the boundary's edge table in
// table order, every edge used twice in opposite directions. Throws the
// nesting message for the first component and shell that fail.
void check_shell_orientation(const turbid::ScratchVector<TurbidSamplingFloat3>& corners, const BoundaryEdges& edges,
                             const TurbidPlacedComponent* components, uint64_t component_count);

}  // namespace qaro::backend::turbid_sampling_debug_detail
