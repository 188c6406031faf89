#pragma once
// Packing of native results into Python dictionaries with their execution record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/result_records.hpp"

namespace qaro::module {

namespace py = pybind11;

// A new C-contiguous array of `shape` holding a copy of `values` (whose length is
// the shape's element count).
template <typename T>
py::array_t<T> vector_to_array(const std::vector<int64_t>& shape, const std::vector<T>& values) {
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    py::array_t<T> out(dims);
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

inline py::array_t<float> vector_to_array(const std::vector<int64_t>& shape, const std::vector<float>& values) {
    return vector_to_array<float>(shape, values);
}
// "optix", "vulkan" or "embree" for the backend codes 0, 1 and 2; null otherwise.
const char* backend_name(uint8_t code);
py::dict execution_identity_to_dict(const backend::NativeExecutionIdentity& identity);
// Every float32 array and float of a run's payload (dicts, tuples and lists
// looked through) must be finite; std::runtime_error naming `run` and the key
// otherwise.
void require_finite_payload(const py::handle& value, const std::string& run, const std::string& path);

// {"payload": payload, "_execution": identity}, once the payload's values are known to be finite.
py::dict wrap_with_execution(const py::object& payload, const backend::NativeExecutionIdentity& identity);

// The multiband energy-balance envelope: (top [B, P], bottom [B, P] or [0, 0]
// when one-sided, sunlit fraction [P]) with its execution record.
py::dict energy_balance_multiband_envelope(int64_t bands, int64_t primitives, const std::vector<float>& top,
                                           const std::vector<float>& bottom, const std::vector<float>& sunlit_fraction,
                                           bool two_sided, const backend::NativeExecutionIdentity& identity);
backend::OpticalProductRequest make_optical_product_request(const py::iterable& outputs, int32_t max_output_order);
py::dict optical_product_result_to_dict(const backend::OpticalProductResult& result);
uint64_t dict_int_or(const py::dict& d, const char* key, uint64_t fallback);
void dict_float3(const py::dict& d, const char* key, float& x, float& y, float& z);

}  // namespace qaro::module
