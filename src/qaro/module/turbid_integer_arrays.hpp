#pragma once
// Integer arrays of the Turbid descriptions (triangle indices, offsets, overlap
// pairs) converted exactly: a value that is not an integer of the target type
// (fractional, negative, too large, not a number) is refused rather than cast.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qaro::module {

namespace py = pybind11;

template <typename T>
struct ExactIntegerArray {
    bool converted = false;
    py::array_t<T, py::array::c_style | py::array::forcecast> array;  // meaningful when converted
    std::string problem;                                             // why not, when refused

    // Whether the refusal came from a value rather than from the array's form.
    bool inexact_value() const { return problem.find(" is not an integer") != std::string::npos; }
};

// `value` as a C-contiguous array of T when every element converts exactly.
template <typename T>
ExactIntegerArray<T> exact_unsigned_array(const py::handle& value);

extern template ExactIntegerArray<uint32_t> exact_unsigned_array<uint32_t>(const py::handle&);
extern template ExactIntegerArray<uint64_t> exact_unsigned_array<uint64_t>(const py::handle&);

}  // namespace qaro::module
