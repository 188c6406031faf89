// Vulkan classes and module functions.
#include "module/registration.hpp"

namespace qaro::module {

void register_vulkan_bindings(py::module_&) {}

}  // namespace qaro::module
