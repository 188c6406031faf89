#pragma once
// Python face of the joint thermo-physiology solve: request parsing, the result
// dictionary and residency record shared by every backend; the bodies are in
// turbid_process_bodies.hpp.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/physiology/joint_thermo_physiology.hpp"

namespace qaro::module {

namespace py = pybind11;

// One request array as a new sequence; ValueError key + " must be a contiguous
// one-dimensional array" when it does not convert, is not one-dimensional or
// (with `expected` non-zero) has another length. Integer arrays convert only
// exactly; `minus_one_is_none` lets -1 stand for the all-ones "none" value.
template <typename T>
std::vector<T> read_joint_array(const py::handle& value, const char* key, uint64_t expected,
                                bool minus_one_is_none = false);

backend::OwnedJointThermoPhysiologyRequest parse_joint_thermo_physiology_request(const py::dict& request);

py::dict joint_thermo_physiology_result_dict(const backend::OwnedJointThermoPhysiologyRequest& request,
                                             const backend::JointThermoPhysiologyState& state, const char* backend,
                                             const char* executor);

// The joint counters a commit of the staged solve would leave (the scene's own
// generations when it did not converge).
py::dict joint_residency_dict(const backend::JointResidencyCounters& counters, bool converged,
                              uint64_t iteration_dispatches, uint64_t scalar_downloads);

void bind_joint_thermo_physiology_functions(py::module_& m);
// _execute_joint_thermo_physiology_optix (optix_turbid_process_bindings.cpp).
void bind_optix_joint_thermo_physiology_functions(py::module_& m);
// _execute_joint_thermo_physiology_vulkan (vulkan_turbid_process_bindings.cpp).
void bind_vulkan_joint_thermo_physiology_functions(py::module_& m);

}  // namespace qaro::module
