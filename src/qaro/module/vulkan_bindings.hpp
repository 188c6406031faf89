#pragma once
// Registration pieces of the Vulkan backend, called in the module's fixed order.
#include <pybind11/pybind11.h>

namespace qaro::module {

void bind_vulkan_context_class(pybind11::module_& m);  // VulkanContext
void bind_vulkan_scene_class(pybind11::module_& m);    // VulkanSceneManager
void bind_list_vulkan_devices(pybind11::module_& m);   // list_vulkan_devices

}  // namespace qaro::module
