#pragma once
// Leaf-sample arguments of the Turbid leaf RRT bindings (CPU function and
// Vulkan method): the id-array names, the shape checks both make in one order
// and the five-array payload both return.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "module/integer_arrays.hpp"
#include "module/process_codec_support.hpp"

namespace qaro::module {

namespace py = pybind11;

inline constexpr char kMediumIdsName[] = "medium_ids";
inline constexpr char kInstanceIdsName[] = "instance_ids";
inline constexpr char kOffsetsName[] = "active_medium_offsets";
inline constexpr char kActiveMediaName[] = "active_medium_ids";
inline constexpr char kActiveInstancesName[] = "active_instance_ids";

// Shapes of the leaf-sample arrays and of the directional sky table (None or
// [n_bands, 16, 32]); RuntimeError naming the array. Returns the sample count.
py::ssize_t check_leaf_sample_shapes(const py::array& positions, const py::array& normals,
                                     const py::array& medium_ids, const py::array& instance_ids,
                                     const py::array& active_medium_offsets, int n_bands,
                                     const py::object& sky_directional_table);

// Matching one-dimensional active medium and instance id arrays (ValueError).
void check_active_entry_arrays(const py::array& active_medium_ids, const py::array& active_instance_ids);

// (top, bottom, direct_top, direct_bottom) as [n_bands, n] and the sunlit probability as [n].
py::tuple leaf_rrt_payload(int64_t n_bands, int64_t n, const std::vector<float>& top,
                           const std::vector<float>& bottom, const std::vector<float>& direct_top,
                           const std::vector<float>& direct_bottom, const std::vector<float>& sunlit_probability);

}  // namespace qaro::module
