#pragma once
// Packing of native results into Python dictionaries with their execution record.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/result_records.hpp"

namespace qaro::module {

namespace py = pybind11;

py::array_t<float> vector_to_array(const std::vector<int64_t>& shape, const std::vector<float>& values);
py::dict execution_identity_to_dict(const backend::NativeExecutionIdentity& identity);
py::dict wrap_with_execution(const py::object& payload, const backend::NativeExecutionIdentity& identity);
backend::OpticalProductRequest make_optical_product_request(const py::iterable& outputs, int32_t max_output_order);
py::dict optical_product_result_to_dict(const backend::OpticalProductResult& result);
uint64_t dict_int_or(const py::dict& d, const char* key, uint64_t fallback);
void dict_float3(const py::dict& d, const char* key, float& x, float& y, float& z);

}  // namespace qaro::module
