/*
 * Turns an array-like Python value into a C-contiguous array of T, refusing it where a cast would
 * change a number. numpy builds the array first, first_inexact then looks for an element that is
 * fractional or out of range, and the cast to T runs last. A refusal comes back as text in the
 * result, with `converted` still false.
 */
#include "module/turbid_integer_arrays.hpp"

#include <limits>
#include <type_traits>

namespace qaro::module {

namespace {

py::object numpy() { return py::module_::import("numpy"); }

// A value of `values` (any numpy array) that is not an integer in [min, max], as
// text, or an empty string.
std::string first_inexact(const py::array& values, const py::int_& min, const py::int_& max) {
    // An empty list arrives as float64 and has no min or max to take, so it passes here.
    if (values.size() == 0) return {};
    const py::object np = numpy();
    const char kind = values.dtype().kind();
    if (kind == 'b') return {};
    if (kind == 'f') {
        const py::object flat = values.attr("ravel")();
        // argmin over booleans finds the first False: [1.0, 2.5, nan] gives index 1 and the text
        // "2.5". NaN and infinity have to stop here, since the int conversion below would raise on
        // them.
        const py::object whole = np.attr("logical_and")(np.attr("isfinite")(flat),
                                                        np.attr("equal")(np.attr("floor")(flat), flat));
        if (!np.attr("all")(whole).cast<bool>())
            return py::str(flat[np.attr("argmin")(whole)]);
    } else if (kind == 'O') {
        for (const py::handle item : values.attr("ravel")().attr("tolist")()) {
            if (!py::isinstance<py::int_>(item)) return py::str(item);
        }
    } else if (kind != 'i' && kind != 'u') {
        return "a value of dtype " + std::string(py::str(values.dtype()));
    }
    // The extremes as exact Python integers (the values are whole numbers now).
    for (const char* extreme : {"min", "max"}) {
        const py::object v = values.attr(extreme)();
        const py::int_ exact(v);
        if (exact < min || exact > max) return py::str(v);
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
    const py::int_ max(std::numeric_limits<T>::max());
    const bool none_allowed = minus_one_is_none && std::is_unsigned_v<T>;
    const py::int_ min(none_allowed ? int64_t{-1} : static_cast<int64_t>(std::numeric_limits<T>::min()));
    const std::string bad = first_inexact(values, min, max);
    if (!bad.empty()) {
        // inexact_value() searches for " is not an integer", so the two wordings must change
        // together.
        out.problem = bad + " is not an integer in [" + std::string(py::str(min)) + ", " + std::string(py::str(max)) + "]";
        return out;
    }
    if (none_allowed && values.size() > 0)
        values = numpy().attr("where")(numpy().attr("equal")(values, -1), max, values);
    // forcecast alone would turn 2.5 into 2, hence the checks before it. ensure gives a null array
    // instead of throwing.
    out.array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    out.converted = static_cast<bool>(out.array);
    if (!out.converted) out.problem = "it does not convert";
    return out;
}

// The template body is visible only here, so another T needs a line here and its extern twin in
// the header to link.
template ExactIntegerArray<uint8_t> exact_integer_array<uint8_t>(const py::handle&, bool);
template ExactIntegerArray<int32_t> exact_integer_array<int32_t>(const py::handle&, bool);
template ExactIntegerArray<uint32_t> exact_integer_array<uint32_t>(const py::handle&, bool);
template ExactIntegerArray<uint64_t> exact_integer_array<uint64_t>(const py::handle&, bool);

}  // namespace qaro::module
