#pragma once
// Registration pieces of the Vulkan backend, called in the module's fixed order.
#include <pybind11/pybind11.h>

namespace qaro::vulkan {
class VulkanSceneManager;
}

namespace qaro::module {

void bind_vulkan_context_class(pybind11::module_& m);  // VulkanContext
void bind_vulkan_scene_class(pybind11::module_& m);    // VulkanSceneManager
void bind_list_vulkan_devices(pybind11::module_& m);   // list_vulkan_devices
// run_energy_balance_gpu, run_energy_balance_multiband_gpu, run_microwave_wavefront
void bind_vulkan_thermal_methods(pybind11::class_<vulkan::VulkanSceneManager>& c);
// The six *_vulkan process functions.
void bind_vulkan_process_functions(pybind11::module_& m);
// _debug_turbid_samples_vulkan
void bind_vulkan_turbid_debug_functions(pybind11::module_& m);
// simulate_backward, simulate_flux, simulate_forward_radiation, simulate_brf
void bind_vulkan_optical_runs(pybind11::class_<vulkan::VulkanSceneManager>& c);
void bind_vulkan_lidar_run(pybind11::class_<vulkan::VulkanSceneManager>& c);  // simulate_lidar

}  // namespace qaro::module
