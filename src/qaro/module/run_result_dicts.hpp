#pragma once
// Dictionaries of the photon and lidar runs, shared by the CPU and Vulkan
// bindings, and the pulse-array check of the lidar bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/result_records.hpp"

namespace qaro::module {

namespace py = pybind11;

// "downwelling", "upwelling", the decomposed pair when `decompose`, then every
// non-empty tally, "_execution"; leaf rows hold `num_bands` values.
py::dict flux_result_to_dict(const backend::FluxResult& r, bool decompose, int num_bands);

// "grid", "leaf" (when `per_leaf` and non-empty), "brf", "albedo" and the
// absorption tallies when non-empty, "_execution".
py::dict forward_result_to_dict(const backend::ForwardRadiationResult& r, bool per_leaf, int num_brf_dirs,
                                int num_bands);

// "waveform" (zeros in direct mode), "points", "num_bins", "num_returns", "_execution".
py::dict lidar_result_to_dict(const backend::LidarResult& r, int num_pulses, int num_wavelengths,
                              const backend::NativeExecutionIdentity& identity);

// Both arrays hold num_pulses (x, y, z) triples; other ranks fail the array view.
void check_pulse_arrays(const py::array_t<float, py::array::forcecast>& origins,
                        const py::array_t<float, py::array::forcecast>& directions, int num_pulses);

}  // namespace qaro::module
