#pragma once
// Registration pieces of the OptiX backend, called in the module's fixed order.
#include <pybind11/pybind11.h>

#include "optix/scene_manager.hpp"
#include "optix/simulator.hpp"

namespace qaro::module {

void bind_optix_context_class(pybind11::module_& m);          // OptiXContext
void bind_optix_scene_class(pybind11::module_& m);            // SceneManager
void bind_optix_simulator_class(pybind11::module_& m);        // Simulator
void bind_optix_process_functions(pybind11::module_& m);      // the *_optix process functions
void bind_optix_turbid_debug_function(pybind11::module_& m);  // _debug_turbid_samples_optix
void bind_device_info(pybind11::module_& m);                  // device_info

// The 11 entries of Simulator, in registration order, on a class object made by the caller.
void bind_optix_simulator_methods(pybind11::class_<Simulator>& c);

// Simulator.simulate_microwave and simulate_active_microwave, on the Simulator class object.
void bind_optix_microwave_methods(pybind11::class_<Simulator>& c);

// Simulator.run_turbid_leaf_rrt, on the Simulator class object.
void bind_optix_turbid_leaf_method(pybind11::class_<Simulator>& c);

// The 65 entries of SceneManager, in registration order, on a class object made by the caller.
void bind_optix_scene_methods(pybind11::class_<SceneManager>& c);

}  // namespace qaro::module
