#pragma once
#include <pybind11/pybind11.h>

namespace qaro::module {

// The Turbid state functions of every backend, in registration order.
void bind_turbid_state_functions(pybind11::module_& m);

// The four _optix state functions (optix_turbid_state_bindings.cpp).
void bind_optix_turbid_state_functions(pybind11::module_& m);

// The four _vulkan state functions (vulkan_turbid_state_bindings.cpp).
void bind_vulkan_turbid_state_functions(pybind11::module_& m);

}  // namespace qaro::module
