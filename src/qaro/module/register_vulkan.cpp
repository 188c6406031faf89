// Vulkan classes and module functions.
#include "module/registration.hpp"
#include "module/vulkan_bindings.hpp"

namespace qaro::module {

// The classes come before the functions because pybind11 writes a signature when a function is
// defined, and types not yet registered appear there under their C++ names.
void register_vulkan_bindings(py::module_& m) {
    bind_vulkan_context_class(m);
    bind_vulkan_scene_class(m);
    bind_vulkan_process_functions(m);
    bind_vulkan_turbid_debug_functions(m);
    bind_list_vulkan_devices(m);
}

}  // namespace qaro::module
