// Turbid registration slots; the Turbid functions land here with their subsystems.
#include "module/registration.hpp"

namespace qaro::module {

void register_turbid_domain_bindings(py::module_& m) { m.attr("TURBID_MAX_SAMPLE_BUDGET") = 4194303; }
void register_turbid_state_bindings(py::module_&) {}
void register_turbid_field_bindings(py::module_&) {}
void register_turbid_process_bindings(py::module_&) {}
void register_joint_thermo_physiology_bindings(py::module_&) {}

}  // namespace qaro::module
