#pragma once
// Array arguments of the scene classes' methods: numpy arrays cast to float32 or
// int32 (strides kept), read element by element in logical order, and the small
// result arrays the getters return.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "core/sensor.hpp"
#include "core/vec.hpp"
#include "module/integer_arrays.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::forcecast>;
using IntArray = py::array_t<int32_t, py::array::forcecast>;

// Integer array arguments of the scene classes, refused when a value would wrap.
inline constexpr char kIndicesName[] = "indices";
inline constexpr char kGridDimsName[] = "grid_dims";
using IndicesArg = Int32ArrayArg<kIndicesName>;
using GridDimsArg = Int32ArrayArg<kGridDimsName>;

// The docstring add_instances_xform carries on the CPU and OptiX scene classes.
constexpr const char* kAddInstancesXformDoc =
    "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the FIRST "
    "added instance.";

inline bool is_rows_of(const py::array& a, py::ssize_t columns) { return a.ndim() == 2 && a.shape(1) == columns; }

// Rows of an (N, 3) array as vectors, strides honoured.
template <typename V, typename T, int Flags>
std::vector<V> rows_of_three(const py::array_t<T, Flags>& a) {
    auto r = a.template unchecked<2>();
    std::vector<V> out(static_cast<size_t>(r.shape(0)));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = V{r(i, 0), r(i, 1), r(i, 2)};
    return out;
}

inline void put3(float* out, const float3& v) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

// The 12 transform floats of a one-dimensional (12,) array, strides honoured.
inline std::array<float, 12> transform_of(const FloatArray& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12) throw py::value_error("xform must have shape (12,)");
    auto r = xform.unchecked<1>();
    std::array<float, 12> m;
    for (int i = 0; i < 12; ++i) m[i] = r(i);
    return m;
}

// Three direction values of a one-dimensional array, strides honoured; the
// dimension test is pybind11's (std::domain_error), fewer than three values are refused.
inline float3 direction_of(const FloatArray& direction) {
    auto r = direction.unchecked<1>();
    if (r.shape(0) < 3) throw py::value_error("emitter direction must contain three values");
    return {r(0), r(1), r(2)};
}

// All elements of a one-dimensional array in order, strides honoured.
inline std::vector<float> elements_1d(const FloatArray& values) {
    auto r = values.unchecked<1>();  // std::domain_error on another dimension count
    std::vector<float> out(static_cast<size_t>(r.shape(0)));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) out[i] = r(i);
    return out;
}

// The camera record of set_sensor on the CPU and OptiX scenes: every byte zero but
// the given fields, the first min(n, 16) camera floats, fov converted to radians
// as (fov x 3.1415927) / 180 in single precision.
inline SensorData sensor_record(int type, int width, int height, float ortho_w, float ortho_h,
                                const FloatArray& cam_xform, float fov, int projection_type) {
    auto m = cam_xform.unchecked<1>();  // std::domain_error on another dimension count
    SensorData record;
    record.type = type;
    record.width = width;
    record.height = height;
    record.ortho_w = ortho_w;
    record.ortho_h = ortho_h;
    record.projection_type = projection_type;
    record.fov = (fov * 3.1415927f) / 180.0f;
    for (py::ssize_t i = 0; i < std::min<py::ssize_t>(m.shape(0), 16); ++i) record.cam_xform[i] = m(i);
    return record;
}

// The checked forms every scene class uses: a refused value throws
// std::invalid_argument (ValueError) naming the argument before the scene changes.

inline std::array<float, 12> checked_transform(const FloatArray& xform) {
    const std::array<float, 12> m = transform_of(xform);
    backend::require_transform(m.data(), "xform");
    return m;
}

// A direction, where exactly zero means "none" (no sun).
inline float3 checked_direction(const FloatArray& direction, const char* name) {
    const float3 d = direction_of(direction);
    backend::require_direction_or_zero(d, name);
    return d;
}

inline std::vector<float> checked_spectral_values(std::vector<float> values) {
    backend::require_finite_values(values.data(), values.size(), "spectral parameters");
    return values;
}

// The spectral table of a one-dimensional array.
inline std::vector<float> checked_spectral_values(const FloatArray& values) {
    return checked_spectral_values(elements_1d(values));
}

// Values finite and not negative (wavelengths).
inline void require_non_negative(const std::vector<float>& values, const char* name) {
    backend::require_finite_non_negative_values(values.data(), values.size(), name);
}

// The scalar parameters of add_material (at most eight are kept), converted and
// checked before the material exists: [0] reflectance and [1] transmittance
// (a leaf's, or the value a material without spectra falls back to) within
// [0, 1], [2] temperature and [3], [4] sunlit and shaded temperatures (K)
// within [0, 10000], every value finite.
struct MaterialScalars {
    std::array<float, 8> values{};
    size_t count = 0;
};

inline MaterialScalars material_scalars(const py::list& scalar_params) {
    MaterialScalars m;
    m.count = std::min<size_t>(py::len(scalar_params), m.values.size());
    for (size_t i = 0; i < m.count; ++i) m.values[i] = scalar_params[i].cast<float>();
    static const char* const names[8] = {"material reflectance", "material transmittance", "material temperature",
                                         "sunlit temperature", "shaded temperature", "scalar_params",
                                         "scalar_params", "scalar_params"};
    for (size_t i = 0; i < m.count; ++i) {
        if (i < 2) backend::require_unit_interval(m.values[i], names[i]);
        else if (i < 5) backend::require_temperature(m.values[i], names[i]);
        else backend::require_finite(m.values[i], names[i]);
    }
    return m;
}

// A domain check of per-primitive or per-instance physical inputs:
// backend::require_temperature_values, require_unit_interval_values (emissivities,
// fractions) or require_radiance_values (source spectra).
using ValueDomainCheck = void (*)(const float*, size_t, const char*);

inline void require_domain(const std::vector<float>& values, ValueDomainCheck check, const char* name) {
    check(values.data(), values.size(), name);
}

// The camera record of a known type with its window sizes, field of view and camera matrix bounded.
inline SensorData checked_sensor_record(int type, int width, int height, float ortho_w, float ortho_h,
                                        const FloatArray& cam_xform, float fov, int projection_type) {
    // An unknown type traces no rays: refused rather than rendered black.
    backend::require_sensor_type(type);
    const SensorData record = sensor_record(type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type);
    backend::require_bounded(ortho_w, "ortho_w");
    backend::require_bounded(ortho_h, "ortho_h");
    backend::require_bounded(fov, "fov");
    backend::require_bounded_values(record.cam_xform, 16, "cam_xform");
    return record;
}

template <typename T>
py::array_t<T> flat_array(const std::vector<T>& v) {
    return vector_to_array<T>({static_cast<int64_t>(v.size())}, v);
}

}  // namespace qaro::module
