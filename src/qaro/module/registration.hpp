#pragma once
// The Python API is registered in one fixed order; each subsystem owns one
// registration function in its own file.
#include <pybind11/pybind11.h>

namespace qaro::module {

namespace py = pybind11;

// Lets long native runs stop on Ctrl-C (KeyboardInterrupt).
void install_python_interrupt_poll();

void register_turbid_domain_bindings(py::module_& m);
void register_turbid_state_bindings(py::module_& m);
void register_turbid_field_bindings(py::module_& m);
void register_turbid_process_bindings(py::module_& m);
void register_joint_thermo_physiology_bindings(py::module_& m);
void register_microwave_bindings(py::module_& m);
void register_vulkan_bindings(py::module_& m);
void register_optix_bindings(py::module_& m);
void register_embree_bindings(py::module_& m);

}  // namespace qaro::module
