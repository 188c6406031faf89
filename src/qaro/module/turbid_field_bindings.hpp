#pragma once
#include <pybind11/pybind11.h>

namespace qaro::module {

// The six _optix field functions (optix_turbid_field_bindings.cpp).
void bind_optix_turbid_field_functions(pybind11::module_& m);
// The six _vulkan field functions (vulkan_turbid_field_bindings.cpp).
void bind_vulkan_turbid_field_functions(pybind11::module_& m);

}  // namespace qaro::module
