#pragma once
// A Turbid sample pool as a table of numpy columns, and the sampling-debug
// result shape {"payload", "_execution"}.
#include <pybind11/pybind11.h>

#include "turbid/turbid_samples.hpp"

namespace qaro::module {

namespace py = pybind11;

py::dict turbid_samples_to_dict(const backend::TurbidSamplingDebugResult& result);

py::dict wrap_sampling_debug_payload(const py::object& payload,
                                     const backend::TurbidSamplingDebugResult::PrivateExecutionIdentity& identity);

}  // namespace qaro::module
