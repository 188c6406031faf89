#pragma once
// Registration pieces of the CPU backend, called in the module's fixed order.
#include <pybind11/pybind11.h>

namespace qaro::module {

void bind_embree_scene_class(pybind11::module_& m);       // EmbreeSceneManager
void bind_embree_camera_functions(pybind11::module_& m);  // simulate_cpu, simulate_brf_cpu
void bind_embree_photon_functions(pybind11::module_& m);  // simulate_forward_cpu, simulate_flux_cpu
void bind_embree_thermal_functions(pybind11::module_& m); // energy balance runs, turbid-leaf RRT
void bind_embree_process_functions(pybind11::module_& m); // the six request-dictionary processes
void bind_embree_lidar_functions(pybind11::module_& m);   // simulate_lidar_cpu
void bind_embree_turbid_debug_functions(pybind11::module_& m);  // _debug_turbid_samples_embree

}  // namespace qaro::module
