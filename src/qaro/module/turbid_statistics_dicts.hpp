#pragma once
// Per-owner statistics of Turbid state fields as Python dictionaries, shared by
// the state aggregation entries and the process results.
#include <pybind11/pybind11.h>

#include <vector>

#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::module {

namespace py = pybind11;

// {"mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"}.
py::dict turbid_field_statistics_dict(const backend::TurbidStateFieldStatistics& s);

// One dictionary per owner aggregate: "instance_id", "component_id", "leaf_area",
// "support", "converged", then "p_sun" when asked for, then "fields".
py::list turbid_component_statistics_list(const std::vector<backend::TurbidStateAggregate>& aggregates,
                                          bool with_p_sun);

}  // namespace qaro::module
