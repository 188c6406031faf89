// EmbreeSceneManager and the CPU module functions, in registration order.
#include "module/embree_bindings.hpp"
#include "module/registration.hpp"

namespace qaro::module {

void register_embree_bindings(py::module_& m) {
    bind_embree_scene_class(m);
    bind_embree_camera_functions(m);
    bind_embree_photon_functions(m);
    bind_embree_thermal_functions(m);
    bind_embree_process_functions(m);
    bind_embree_lidar_functions(m);
    bind_embree_turbid_debug_functions(m);
}

}  // namespace qaro::module
