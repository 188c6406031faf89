#pragma once
// The argument checks every turbid-leaf reverse transport binding makes on its
// leaf-sample arrays, band count and directional sky, with their messages.
#include <pybind11/numpy.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "module/integer_arrays.hpp"
#include "module/process_codec_support.hpp"

namespace qaro::module {

namespace py = pybind11;

inline constexpr char kLeafMediumIdsName[] = "medium_ids";
inline constexpr char kLeafInstanceIdsName[] = "instance_ids";
inline constexpr char kLeafOffsetsName[] = "active_medium_offsets";
inline constexpr char kLeafActiveMediaName[] = "active_medium_ids";
inline constexpr char kLeafActiveInstancesName[] = "active_instance_ids";

// The leaf-sample arrays as the bindings receive them.
struct LeafSampleArrays {
    const RequestArray<float>& positions;
    const RequestArray<float>& normals;
    const Int32ArrayArg<kLeafMediumIdsName>& medium_ids;
    const Int32ArrayArg<kLeafInstanceIdsName>& instance_ids;
    const Int32ArrayArg<kLeafOffsetsName>& active_medium_offsets;
};

bool has_shape(const py::array& a, std::initializer_list<py::ssize_t> shape);
// std::runtime_error(message) unless ok.
void require_shape(bool ok, const char* message);

// positions [n, 3], normals [n, 3], medium and instance ids [n], offsets [n + 1];
// returns n.
py::ssize_t require_leaf_sample_shapes(const LeafSampleArrays& samples);
void require_positive_band_count(int n_bands);
// None, or an array of shape [n_bands, 16, 32] (converted is its float32 form).
void require_directional_sky_shape(const py::object& table, const py::array& converted, int n_bands);
// (top, bottom, direct_top, direct_bottom) as [n_bands, n] and the sunlit probability as [n].
py::tuple leaf_rrt_payload(int64_t n_bands, int64_t n, const std::vector<float>& top,
                           const std::vector<float>& bottom, const std::vector<float>& direct_top,
                           const std::vector<float>& direct_bottom, const std::vector<float>& sunlit_probability);

}  // namespace qaro::module
