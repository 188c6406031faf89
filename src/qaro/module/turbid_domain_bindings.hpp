#pragma once
#include <pybind11/pybind11.h>

namespace qaro::module {

// TURBID_MAX_SAMPLE_BUDGET and the Turbid domain functions, in registration order.
void bind_turbid_domain_functions(pybind11::module_& m);

// The nine _optix domain functions (optix_turbid_domain_bindings.cpp).
void bind_optix_turbid_domain_functions(pybind11::module_& m);

// The nine _vulkan domain functions (vulkan_turbid_domain_bindings.cpp).
void bind_vulkan_turbid_domain_functions(pybind11::module_& m);

}  // namespace qaro::module
