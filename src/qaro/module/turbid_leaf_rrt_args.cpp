/*
 * Checks leaf-sample arguments and packs the five result arrays into one tuple. The sample count
 * is read from positions, and the other arrays are measured against it. A failed check ends in
 * require_shape, whose std::runtime_error pybind11 raises as RuntimeError.
 */
#include "module/turbid_leaf_rrt_args.hpp"

#include <stdexcept>

#include "module/result_dicts.hpp"

namespace qaro::module {

bool has_shape(const py::array& a, std::initializer_list<py::ssize_t> shape) {
    // The axis count is compared first, so the loop never asks for an axis the array lacks.
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t axis = 0;
    for (py::ssize_t extent : shape)
        if (a.shape(axis++) != extent) return false;
    return true;
}

void require_shape(bool ok, const char* message) {
    if (!ok) throw std::runtime_error(message);
}

// positions goes first because it defines n. Three samples need four offsets, so that each sample
// has a start and an end. Only shapes are looked at, not the ids or offset values.
py::ssize_t require_leaf_sample_shapes(const LeafSampleArrays& s) {
    require_shape(s.positions.ndim() == 2 && s.positions.shape(1) == 3,
                  "positions must have shape [n_leaf_samples, 3]");
    const py::ssize_t n = s.positions.shape(0);
    require_shape(has_shape(s.normals, {n, 3}), "normals must have the same [n_leaf_samples, 3] shape");
    require_shape(has_shape(s.medium_ids.array, {n}), "medium_ids must have shape [n_leaf_samples]");
    require_shape(has_shape(s.instance_ids.array, {n}), "instance_ids must have shape [n_leaf_samples]");
    require_shape(has_shape(s.active_medium_offsets.array, {n + 1}),
                  "active_medium_offsets must have shape [n_leaf_samples + 1]");
    return n;
}

void require_positive_band_count(int n_bands) { require_shape(n_bands >= 1, "n_bands must be positive"); }

void require_directional_sky_shape(const py::object& table, const py::array& converted, int n_bands) {
    // With None the right-hand side is skipped, so `converted` may then have whatever shape it
    // likes.
    require_shape(table.is_none() || has_shape(converted, {n_bands, 16, 32}),
                  "sky_directional_table must have shape [n_bands, 16, 32]");
}

py::tuple leaf_rrt_payload(int64_t n_bands, int64_t n, const std::vector<float>& top,
                           const std::vector<float>& bottom, const std::vector<float>& direct_top,
                           const std::vector<float>& direct_bottom, const std::vector<float>& sunlit_probability) {
    // The tuple is positional, so its order is part of the contract. Two bands and five samples
    // give four [2, 5] arrays and one [5] array.
    return py::make_tuple(vector_to_array({n_bands, n}, top), vector_to_array({n_bands, n}, bottom),
                          vector_to_array({n_bands, n}, direct_top), vector_to_array({n_bands, n}, direct_bottom),
                          vector_to_array({n}, sunlit_probability));
}

}  // namespace qaro::module
