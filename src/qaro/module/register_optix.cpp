// OptiX classes, module functions and the mesh generators.
#include "module/mesh_bindings.hpp"
#include "module/optix_bindings.hpp"
#include "module/registration.hpp"

namespace qaro::module {

void register_optix_bindings(py::module_& m) {
    bind_optix_context_class(m);
    bind_optix_scene_class(m);
    bind_optix_simulator_class(m);
    bind_optix_process_functions(m);
    bind_optix_turbid_debug_function(m);
    bind_device_info(m);
    register_mesh_generators(m);
}

}  // namespace qaro::module
