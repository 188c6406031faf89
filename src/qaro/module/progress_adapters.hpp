#pragma once
// Python progress callables as native progress callbacks (done, total, elapsed ms).
#include <pybind11/pybind11.h>

#include <functional>

namespace qaro::module {

namespace py = pybind11;

// Takes the interpreter lock (re-entrantly) around each call; the binding keeps
// `progress` alive until the run returns. None gives an empty callback. An
// exception raised by the callable leaves the callback as py::error_already_set.
inline std::function<void(long, long, float)> progress_adapter_gil(const py::object& progress) {
    if (progress.is_none()) return {};
    const py::handle callable = progress;
    return [callable](long done, long total, float elapsed) {
        py::gil_scoped_acquire gil;
        callable(done, total, elapsed);
    };
}

// Holds its own reference and calls without touching the interpreter lock (the
// caller holds it). None gives an empty callback.
inline std::function<void(long, long, float)> progress_adapter(const py::object& progress) {
    if (progress.is_none()) return {};
    return [callable = progress](long done, long total, float elapsed) { callable(done, total, elapsed); };
}

}  // namespace qaro::module
