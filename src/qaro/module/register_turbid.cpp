// Turbid registration slots; the Turbid functions land here with their subsystems.
#include "module/joint_thermo_physiology_bindings.hpp"
#include "module/registration.hpp"
#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_process_bindings.hpp"
#include "module/turbid_state_bindings.hpp"

namespace qaro::module {

// These wrappers give the registration names declared in registration.hpp their definitions and
// only forward the module object, so a subsystem can change what it binds behind its own header
// without touching the registration interface.
void register_turbid_domain_bindings(py::module_& m) { bind_turbid_domain_functions(m); }
void register_turbid_state_bindings(py::module_& m) { bind_turbid_state_functions(m); }
void register_turbid_process_bindings(py::module_& m) { bind_turbid_process_functions(m); }
void register_joint_thermo_physiology_bindings(py::module_& m) { bind_joint_thermo_physiology_functions(m); }

}  // namespace qaro::module
