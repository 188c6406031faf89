/*
 * Integer values from Python are range-checked as exact Python integers before the forced cast to
 * a C++ type, because that cast would wrap silently. The check, first_outside, returns the text of
 * an offending value or an empty string. exact_integer_array refuses fractions and reports a
 * refusal in the struct it returns, while checked_integer_array lets fractions truncate and
 * throws. Both run asarray, then the check, then the cast, and the order matters since the cast no
 * longer notices a value out of range.
 */
#include "module/integer_arrays.hpp"

#include <limits>
#include <type_traits>

namespace qaro::module {

namespace {

py::object numpy() { return py::module_::import("numpy"); }

// An exact Python integer from a whole number (int or float), or none.
bool outside(const py::handle& whole, const py::int_& lo, const py::int_& hi) {
    // Comparing as Python integers avoids rounding the limit: a float 2^64 is 18446744073709551616
    // here and exceeds the uint64 maximum by one, whereas in double the two would be equal.
    const py::int_ exact(py::reinterpret_borrow<py::object>(whole));
    return exact < lo || exact > hi;
}

// A value of `values` (any numpy array) that does not convert to an integer in
// [lo, hi], as text, or an empty string. With `truncate`, a finite fractional
// value converts to its truncation toward zero; without, it does not convert.
std::string first_outside(const py::array& values, const py::int_& lo, const py::int_& hi, bool truncate) {
    if (values.size() == 0) return {};
    const py::object np = numpy();
    const char kind = values.dtype().kind();
    if (kind == 'b') return {};
    py::object flat = values.attr("ravel")();
    if (kind == 'f') {
        // The finite test is needed beside the floor test because floor(inf) equals inf. argmin on
        // the boolean mask finds the first False, so the first offending value is the one
        // reported.
        const py::object usable = truncate ? np.attr("isfinite")(flat)
                                           : np.attr("logical_and")(np.attr("isfinite")(flat),
                                                                    np.attr("equal")(np.attr("floor")(flat), flat));
        if (!np.attr("all")(usable).cast<bool>()) return py::str(flat[np.attr("argmin")(usable)]);
        // Truncating before the range test lets 2147483647.5 pass for int32, as 2147483647.
        if (truncate) flat = np.attr("trunc")(flat);
    } else if (kind == 'O') {
        for (const py::handle item : flat.attr("tolist")()) {
            if (py::isinstance<py::int_>(item)) {
                if (outside(item, lo, hi)) return py::str(item);
            } else if (truncate && py::isinstance<py::float_>(item)) {
                const py::object t = np.attr("trunc")(item);
                // Finiteness is tested first because an infinity or NaN has no Python integer for
                // outside() to build.
                if (!np.attr("isfinite")(t).cast<bool>() || outside(t, lo, hi)) return py::str(item);
            } else {
                // Without `truncate`, even a whole float such as 2.0 is refused inside an object
                // array, though a float array holding it passes.
                return py::str(item);
            }
        }
        return {};
    } else if (kind != 'i' && kind != 'u') {
        return "a value of dtype " + std::string(py::str(values.dtype()));
    }
    // The extremes as exact Python integers (the values are whole numbers now).
    for (const char* extreme : {"min", "max"}) {
        const py::object v = flat.attr(extreme)();
        if (outside(v, lo, hi)) return py::str(v);
    }
    return {};
}

}  // namespace

template <typename T>
ExactIntegerArray<T> exact_integer_array(const py::handle& value, bool minus_one_is_none) {
    ExactIntegerArray<T> out;
    py::array values;
    try {
        values = numpy().attr("asarray")(value);
    } catch (const py::error_already_set&) {
        out.problem = "it is not an array of numbers";
        return out;
    }
    const bool none_allowed = minus_one_is_none && std::is_unsigned_v<T>;
    // With -1 allowed, the range for uint32 is [-1, 4294967295], and the message below quotes
    // these same limits.
    const py::int_ min(none_allowed ? int64_t{-1} : static_cast<int64_t>(std::numeric_limits<T>::min()));
    const py::int_ max(std::numeric_limits<T>::max());
    const std::string bad = first_outside(values, min, max, false);
    if (!bad.empty()) {
        // ExactIntegerArray::inexact_value() searches for " is not an integer", so this wording
        // must stay in step with it.
        out.problem = bad + " is not an integer in [" + std::string(py::str(min)) + ", " + std::string(py::str(max)) + "]";
        return out;
    }
    // -1 stands for the all-ones "none" value of an unsigned index array.
    if (none_allowed && values.size() > 0) values = numpy().attr("where")(numpy().attr("equal")(values, -1), max, values);
    // ensure() gives a null array instead of throwing when the conversion fails, which becomes
    // `converted` = false.
    out.array = IntegerArrayC<T>::ensure(values);
    out.converted = static_cast<bool>(out.array);
    if (!out.converted) out.problem = "it does not convert";
    return out;
}

template <typename T>
ExactIntegerArray<T> exact_unsigned_array(const py::handle& value) {
    return exact_integer_array<T>(value, false);
}

template ExactIntegerArray<uint8_t> exact_integer_array<uint8_t>(const py::handle&, bool);
template ExactIntegerArray<int32_t> exact_integer_array<int32_t>(const py::handle&, bool);
template ExactIntegerArray<uint32_t> exact_integer_array<uint32_t>(const py::handle&, bool);
template ExactIntegerArray<uint64_t> exact_integer_array<uint64_t>(const py::handle&, bool);
template ExactIntegerArray<uint32_t> exact_unsigned_array<uint32_t>(const py::handle&);
template ExactIntegerArray<uint64_t> exact_unsigned_array<uint64_t>(const py::handle&);

template <typename T>
IntegerArrayC<T> checked_integer_array(const py::handle& value, const char* name) {
    py::array values;
    try {
        values = numpy().attr("asarray")(value);
    } catch (const py::error_already_set&) {
        throw py::value_error(std::string(name) + " must be an array of numbers");
    }
    const std::string bad =
        first_outside(values, py::int_(std::numeric_limits<T>::min()), py::int_(std::numeric_limits<T>::max()), true);
    if (!bad.empty())
        throw py::value_error(std::string(name) + " holds " + bad + ", outside the range of its integer type");
    // The array still holds its fractions here; the cast drops them toward zero just as the check
    // assumed, so -2.7 becomes -2.
    return IntegerArrayC<T>(values);  // numpy's error when the array does not convert
}

template IntegerArrayC<int32_t> checked_integer_array<int32_t>(const py::handle&, const char*);

}  // namespace qaro::module
