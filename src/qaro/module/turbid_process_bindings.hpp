#pragma once
// Python face of the Turbid processes: the passive-source contract, the state
// token and group dictionaries of the process results; the bodies of the
// process functions are in turbid_process_bodies.hpp.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_radiation_groups.hpp"
#include "turbid/turbid_state_aggregation.hpp"
#include "turbid/turbid_state_token.hpp"

namespace qaro::module {

namespace py = pybind11;

// The result of one passive source (reflected solar, thermal or SIF) as a radiance.
py::dict passive_source_contract_dict(int32_t mode, const char* backend, const char* executor, float reflected_solar,
                                      float thermal, float sif);

// The token keys followed by "backend", "workflow", "executor" and "native".
py::dict turbid_process_state_dict(const turbid::TurbidStateToken& token, const char* workflow, const char* backend,
                                   const char* executor);

py::list turbid_radiation_group_list(const std::vector<backend::TurbidRadiationGroupResult>& groups);

// The result of a radiation process: token, wavelengths, units, groups, execution keys.
py::dict turbid_radiation_result_dict(const turbid::TurbidStateToken& token,
                                      const backend::OwnedTurbidRadiationRequest& request,
                                      const std::vector<backend::TurbidRadiationGroupResult>& groups,
                                      const char* backend, const char* executor);

// The result of a static-physiology or energy-balance process: token, component
// statistics, execution keys.
py::dict turbid_statistics_result_dict(const turbid::TurbidStateToken& token,
                                       const std::vector<backend::TurbidStateAggregate>& groups, const char* workflow,
                                       const char* backend, const char* executor);

void bind_turbid_process_functions(py::module_& m);
// The _optix process functions (optix_turbid_process_bindings.cpp).
void bind_optix_turbid_process_functions(py::module_& m);
// The _vulkan process functions (vulkan_turbid_process_bindings.cpp).
void bind_vulkan_turbid_process_functions(py::module_& m);

}  // namespace qaro::module
