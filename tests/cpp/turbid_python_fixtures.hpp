#pragma once
// An embedded interpreter for the Turbid codec tests, and a runner that calls
// native code through a Python function so exceptions arrive translated exactly
// as a Python caller sees them (type name and message).
#include <pybind11/embed.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace turbid_python {

namespace py = pybind11;

inline void ensure_interpreter() {
    static std::unique_ptr<py::scoped_interpreter> guard;
    if (!Py_IsInitialized()) guard = std::make_unique<py::scoped_interpreter>();
}

// ("", "") when `f` returns normally, else the Python exception's type and text.
inline std::pair<std::string, std::string> python_failure(const std::function<void()>& f) {
    try {
        py::cpp_function([&f] { f(); })();
    } catch (py::error_already_set& e) {
        return {py::type::handle_of(e.value()).attr("__name__").cast<std::string>(),
                py::str(e.value()).cast<std::string>()};
    }
    return {"", ""};
}

inline py::object eval(const char* expression) {
    ensure_interpreter();
    return py::eval(expression, py::module_::import("__main__").attr("__dict__"));
}

}  // namespace turbid_python
