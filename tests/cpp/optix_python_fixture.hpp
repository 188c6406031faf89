#pragma once
// An embedded interpreter with the OptiX classes and functions bound into a
// module of module-local classes, so the tests run the Python entries' bodies
// on objects over the stand-in platform (no GPU can make them from Python here).
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <string>

#include "module/joint_thermo_physiology_bindings.hpp"
#include "module/optix_bindings.hpp"
#include "module/turbid_process_bindings.hpp"
#include "optix/simulator.hpp"

namespace qaro::optix {

namespace py = pybind11;

inline py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

// Module-local classes, so the test never meets the module's own registration.
inline py::module_& bindings_module() {
    static py::module_ m = [] {
        py::module_ mod = py::module_::import("types").attr("ModuleType")("optix_binding_test");
        py::class_<OptiXContext>(mod, "OptiXContext", py::module_local());
        py::class_<SceneManager> c(mod, "SceneManager", py::module_local());
        module::bind_optix_scene_methods(c);
        py::class_<Simulator> simulator(mod, "Simulator", py::module_local());
        module::bind_optix_simulator_methods(simulator);
        module::bind_optix_process_functions(mod);
        module::bind_optix_turbid_process_functions(mod);
        module::bind_optix_joint_thermo_physiology_functions(mod);
        return mod;
    }();
    return m;
}

// A Python namespace holding numpy, the bindings and the test's objects.
// Hidden like the pybind11 objects it holds.
struct __attribute__((visibility("hidden"))) PythonScope {
    py::object scope;  // a dict once the interpreter runs

    void open() {
        interpreter();
        bindings_module();
        scope = py::dict();
        scope["np"] = py::module_::import("numpy");
        scope["m"] = bindings_module();
    }
    void close() { scope = py::object(); }

    py::object eval(const char* expression) { return py::eval(expression, scope); }
    std::string text(const char* expression) { return py::str(eval(expression)).cast<std::string>(); }
    void run(const char* code) { py::exec(code, scope); }

    // "TypeName: message" of the Python exception `code` raises, or "" when none.
    std::string raised(const char* code) {
        try {
            run(code);
        } catch (py::error_already_set& e) {
            return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
        }
        return "";
    }
};

}  // namespace qaro::optix
