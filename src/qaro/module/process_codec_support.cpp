/*
 * Reads single values, counts and spans out of a Python process request for the native side, and
 * copies a flat result vector back into a two-dimensional numpy array, raising an exception when a
 * rank or length does not fit.
 */
#include "module/process_codec_support.hpp"

#include "core/checks.hpp"

namespace qaro::module {

backend::FloatSpan element_input_span(const RequestArray<float>& array) {
    if (array.ndim() != 1) throw py::value_error("physiology element inputs must be rank one");
    return span_of(array);
}

// The check sees the full-width count before the cast; after narrowing, an overflow could no
// longer be detected.
int32_t narrow_count(py::ssize_t count, const char* name) {
    backend::require_native_index(static_cast<size_t>(count), name);
    return static_cast<int32_t>(count);
}

int32_t read_int(const py::dict& request, const char* key) { return request[key].cast<int32_t>(); }

float read_float(const py::dict& request, const char* key) { return request[key].cast<float>(); }

bool read_bool(const py::dict& request, const char* key) { return request[key].cast<bool>(); }

// Values are laid out row by row: with 2 rows and 3 columns the vector must hold 6 values, and
// entry (1, 0) is values[3].
py::array_t<float> to_numpy_matrix(const std::vector<float>& values, size_t rows, size_t columns) {
    if (values.size() != rows * columns) throw std::runtime_error("process result length does not match the request");
    return vector_to_array<float>({static_cast<int64_t>(rows), static_cast<int64_t>(columns)}, values);
}

}  // namespace qaro::module
