#pragma once
// Small pieces of the process-request codec: key lookup with array conversion,
// rank checks, scalar casts, spans over converted arrays and payload copies.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/request_views.hpp"
#include "module/integer_arrays.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

namespace py = pybind11;

// A converted request array: C-contiguous, cast to T the way numpy's unsafe cast does.
template <typename T>
using RequestArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Subscript lookup (KeyError when missing) and conversion (numpy's error when
// impossible); integer values outside T are refused (ValueError naming the key).
template <typename T>
RequestArray<T> read_array(const py::dict& request, const char* key) {
    if constexpr (std::is_same_v<T, int32_t>) return checked_integer_array<int32_t>(request[key], key);
    else return RequestArray<T>(py::object(request[key]));
}

// Lookup and conversion of a key that must hold a one-dimensional array.
template <typename T>
RequestArray<T> rank_one_array(const py::dict& request, const char* key) {
    RequestArray<T> array = read_array<T>(request, key);
    if (array.ndim() != 1) throw py::value_error(std::string(key) + " must be rank one");
    return array;
}

template <typename T>
backend::RequestSpan<T> span_of(const RequestArray<T>& array) {
    return {array.data(), static_cast<size_t>(array.size())};
}

// Span of a per-element input of the physiology request, which must be rank one.
backend::FloatSpan element_input_span(const RequestArray<float>& array);

// An array dimension as a 32-bit count of the request view.
int32_t narrow_count(py::ssize_t count, const char* name);

int32_t read_int(const py::dict& request, const char* key);
float read_float(const py::dict& request, const char* key);
bool read_bool(const py::dict& request, const char* key);

// A new one-dimensional array of `length` entries holding a copy of `values`;
// a result vector of another length is a backend fault.
template <typename T>
py::array_t<T> to_numpy_copy(const std::vector<T>& values, size_t length) {
    if (values.size() != length) throw std::runtime_error("process result length does not match the request");
    return vector_to_array<T>({static_cast<int64_t>(length)}, values);
}

template <typename T>
py::array_t<T> to_numpy_copy(const std::vector<T>& values) {
    return to_numpy_copy(values, values.size());
}

// The per-element flags and the loop summary both coupled processes end their payload with.
template <typename Result>
void pack_coupling_summary(py::dict& payload, const Result& r) {
    payload["active_mask"] = to_numpy_copy(r.active_mask);
    payload["element_converged"] = to_numpy_copy(r.element_converged);
    payload["iterations"] = py::int_(r.iterations);
    payload["converged"] = py::bool_(r.converged);
    payload["final_max_temperature_change"] = py::float_(r.final_max_temperature_change);
}

// A new [rows, columns] array holding a copy of `values`.
py::array_t<float> to_numpy_matrix(const std::vector<float>& values, size_t rows, size_t columns);

}  // namespace qaro::module
