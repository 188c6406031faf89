#pragma once
// Integer arrays from Python (indices, ids, offsets, grid sizes) converted only
// when every value fits the target type: a value that would wrap (2^32 for an
// int32 id), or is not a number, is refused rather than cast. Two policies: the
// exact one of the Turbid descriptions and joint requests (fractional values refused too) and the
// truncating one of every other integer array argument (fractional values are
// truncated toward zero, as numpy's cast does).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qaro::module {

namespace py = pybind11;

template <typename T>
using IntegerArrayC = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
struct ExactIntegerArray {
    bool converted = false;
    IntegerArrayC<T> array;  // meaningful when converted
    std::string problem;     // why not, when refused

    // Whether the refusal came from a value rather than from the array's form.
    bool inexact_value() const { return problem.find(" is not an integer") != std::string::npos; }
};

// `value` as a C-contiguous array of T when every element converts exactly.
// With `minus_one_is_none` an unsigned T also takes -1, stored as its all-ones
// value (the "none" of index arrays).
template <typename T>
ExactIntegerArray<T> exact_integer_array(const py::handle& value, bool minus_one_is_none = false);

extern template ExactIntegerArray<uint8_t> exact_integer_array<uint8_t>(const py::handle&, bool);
extern template ExactIntegerArray<int32_t> exact_integer_array<int32_t>(const py::handle&, bool);
extern template ExactIntegerArray<uint32_t> exact_integer_array<uint32_t>(const py::handle&, bool);
extern template ExactIntegerArray<uint64_t> exact_integer_array<uint64_t>(const py::handle&, bool);

// exact_integer_array over [0, max of T].
template <typename T>
ExactIntegerArray<T> exact_unsigned_array(const py::handle& value);

extern template ExactIntegerArray<uint32_t> exact_unsigned_array<uint32_t>(const py::handle&);
extern template ExactIntegerArray<uint64_t> exact_unsigned_array<uint64_t>(const py::handle&);

// `value` (any array-like, any layout) as a C-contiguous array of T, fractional
// values truncated toward zero; throws pybind11::value_error naming `name` for a
// value that is not finite or whose truncation lies outside T.
template <typename T>
IntegerArrayC<T> checked_integer_array(const py::handle& value, const char* name);

extern template IntegerArrayC<int32_t> checked_integer_array<int32_t>(const py::handle&, const char*);

// An int32 array argument of a binding, named `Name` in its errors: converted
// with checked_integer_array when the call arrives, so that the body sees only
// values that fit.
template <const char* Name>
struct Int32ArrayArg {
    IntegerArrayC<int32_t> array;
};

}  // namespace qaro::module

namespace pybind11::detail {

template <const char* Name>
struct type_caster<qaro::module::Int32ArrayArg<Name>> {
    PYBIND11_TYPE_CASTER(qaro::module::Int32ArrayArg<Name>,
                         handle_type_name<qaro::module::IntegerArrayC<int32_t>>::name);

    bool load(handle src, bool convert) {
        if (!convert && !array_t<int32_t>::check_(src)) return false;
        value.array = qaro::module::checked_integer_array<int32_t>(src, Name);
        return true;
    }

    static handle cast(const qaro::module::Int32ArrayArg<Name>& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

}  // namespace pybind11::detail
