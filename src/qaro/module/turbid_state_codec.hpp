#pragma once
// Python forms of Turbid states: token dictionaries, the per-sample values
// dictionary of a state build and the field-name lists of the aggregations.
// Shapes, types and names are checked here; value ranges by the state upsert.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_state_token.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::module {

namespace py = pybind11;

// The keys of a state token in dictionary form.
inline constexpr const char* kTurbidStateTokenKeys[] = {
    "state_id",          "domain_id",          "stage",
    "workflow_revision", "domain_revision",    "geometry_revision",
    "transport_revision", "property_revision", "illumination_revision",
    "microclimate_revision", "sampling_revision", "state_revision"};

// The twelve token keys, then "backend", "workflow", "executor" and "native".
py::dict turbid_state_token_to_dict(const turbid::TurbidStateToken& token, const std::string& backend,
                                    const std::string& executor);
// Reads the twelve token keys (other keys are ignored) and validates the token.
turbid::TurbidStateToken turbid_state_token_from_dict(const py::dict& d);

// An unsigned 64-bit id or revision: Python ints and objects with __index__
// only, so a float or a value out of range is refused instead of truncated.
uint64_t turbid_u64_from_python(const py::handle& value, const char* key);

std::vector<float> turbid_sample_array_from_python(const py::handle& value, uint64_t n, const std::string& item);
backend::TurbidStateFieldArrays turbid_state_from_dict(const py::dict& d, uint64_t n, const std::string& leaf_class);
backend::TurbidStateSoA turbid_state_soa_from_dict(const py::dict& d, uint64_t n);
std::vector<backend::TurbidStateField> turbid_state_field_list_from_python(const py::sequence& names);

// The state field named exactly `text`; std::invalid_argument otherwise.
backend::TurbidStateField turbid_state_field_from_text(const std::string& text);

}  // namespace qaro::module
