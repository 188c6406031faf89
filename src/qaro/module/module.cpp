// Module entry: pybind11's multi-phase definition refuses any interpreter but
// 3.13 and registers the API once per interpreter.
#include "module/registration.hpp"

using namespace qaro::module;

PYBIND11_MODULE(qaro_gpu, m) {
    install_python_interrupt_poll();
    register_turbid_domain_bindings(m);
    register_turbid_state_bindings(m);
    register_turbid_field_bindings(m);
    register_turbid_process_bindings(m);
    register_joint_thermo_physiology_bindings(m);
    m.attr("__doc__") = "QARO - multi-backend 3D Radiative Transfer Model";
    m.attr("__version__") = "3.0.0rc1";
    register_microwave_bindings(m);
    m.attr("HAS_VULKAN") = true;
    register_vulkan_bindings(m);
    m.attr("HAS_OPTIX") = true;
    register_optix_bindings(m);
    m.attr("HAS_EMBREE") = true;
    register_embree_bindings(m);
}
