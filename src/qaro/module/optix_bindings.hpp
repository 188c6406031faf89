#pragma once
// Registration pieces of the OptiX backend, called in the module's fixed order.
#include <pybind11/pybind11.h>

namespace qaro::module {

void bind_optix_context_class(pybind11::module_& m);  // OptiXContext
void bind_optix_scene_class(pybind11::module_& m);    // SceneManager
void bind_device_info(pybind11::module_& m);          // device_info

}  // namespace qaro::module
