#pragma once
// The argument checks every turbid-leaf reverse transport binding makes on its
// leaf-sample arrays, band count and directional sky, with their messages.
#include <pybind11/numpy.h>

#include <initializer_list>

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

}  // namespace qaro::module
