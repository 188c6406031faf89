#pragma once
// Integer arrays of the Turbid descriptions (triangle indices, offsets, overlap
// pairs) and of the joint requests (ids, codes, indices) converted exactly: a value that is not an integer of the target type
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
// With `minus_one_is_none` an unsigned T also takes -1, stored as its all-ones
// value (the "none" of index arrays).
template <typename T>
ExactIntegerArray<T> exact_integer_array(const py::handle& value, bool minus_one_is_none = false);

template <typename T>
ExactIntegerArray<T> exact_unsigned_array(const py::handle& value) {
    return exact_integer_array<T>(value);
}

extern template ExactIntegerArray<uint8_t> exact_integer_array<uint8_t>(const py::handle&, bool);
extern template ExactIntegerArray<int32_t> exact_integer_array<int32_t>(const py::handle&, bool);
extern template ExactIntegerArray<uint32_t> exact_integer_array<uint32_t>(const py::handle&, bool);
extern template ExactIntegerArray<uint64_t> exact_integer_array<uint64_t>(const py::handle&, bool);

}  // namespace qaro::module
