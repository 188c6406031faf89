// Microwave evaluators (private module functions).
#include "module/registration.hpp"

namespace qaro::module {

void register_microwave_bindings(py::module_&) {}

}  // namespace qaro::module
