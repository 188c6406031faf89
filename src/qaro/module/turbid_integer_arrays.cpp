#include "module/turbid_integer_arrays.hpp"

#include <limits>

namespace qaro::module {

namespace {

py::object numpy() { return py::module_::import("numpy"); }

// A value of `values` (any numpy array) that is not an integer in [0, max], as
// text, or an empty string.
std::string first_inexact(const py::array& values, const py::int_& max) {
    if (values.size() == 0) return {};
    const py::object np = numpy();
    const char kind = values.dtype().kind();
    if (kind == 'b') return {};
    if (kind == 'f') {
        const py::object flat = values.attr("ravel")();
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
        if (exact < py::int_(0) || exact > max) return py::str(v);
    }
    return {};
}

}  // namespace

template <typename T>
ExactIntegerArray<T> exact_unsigned_array(const py::handle& value) {
    ExactIntegerArray<T> out;
    py::array values;
    try {
        values = numpy().attr("asarray")(value);
    } catch (const py::error_already_set&) {
        out.problem = "it is not an array of numbers";
        return out;
    }
    const py::int_ max(std::numeric_limits<T>::max());
    const std::string bad = first_inexact(values, max);
    if (!bad.empty()) {
        out.problem = bad + " is not an integer in [0, " + std::string(py::str(max)) + "]";
        return out;
    }
    out.array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    out.converted = static_cast<bool>(out.array);
    if (!out.converted) out.problem = "it does not convert";
    return out;
}

template ExactIntegerArray<uint32_t> exact_unsigned_array<uint32_t>(const py::handle&);
template ExactIntegerArray<uint64_t> exact_unsigned_array<uint64_t>(const py::handle&);

}  // namespace qaro::module
