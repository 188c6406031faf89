#pragma once
// Dictionaries of the Turbid field functions: the assembly result (a field token
// dictionary with the layout and execution record), the debug view of one field
// and the residency report of a scene.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "turbid/turbid_field_residency.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::module {

namespace py = pybind11;

py::dict turbid_field_assembly_dict(const backend::TurbidFieldToken& token, const std::string& backend,
                                    const std::string& executor);

// What a backend reads of a field beyond its host record: the integrated source
// and the two spectral arrays (empty for a plain field).
struct TurbidFieldDebugValues {
    double integrated_source = 0.0;
    std::vector<float> spectral_front;
    std::vector<float> spectral_back;
};

py::dict turbid_field_debug_dict(const backend::OwnedTurbidField& field,
                                 const backend::TurbidFieldResidencyDiagnostics& residency,
                                 const TurbidFieldDebugValues& values, uint64_t field_id);

py::dict turbid_field_residency_dict(const backend::TurbidFieldResidencyDiagnostics& residency);

}  // namespace qaro::module
