#pragma once
// Argument reading and result packing shared by the photon and lidar run
// bindings of every backend.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/result_records.hpp"

namespace qaro::module {

namespace py = pybind11;
// Converted to C-contiguous float32 (views, strided and Fortran-order arrays are
// copied), because the runs read the raw values.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

void insert_if_filled(py::dict& d, const char* key, const std::vector<int64_t>& shape, const std::vector<float>& v);

// The values `num_brf_dirs` directions are read from: none without directions
// (or without values), else a flat array of at least 3 * num_brf_dirs values.
const float* brf_direction_values(const FloatArray& directions, int num_brf_dirs);

py::dict forward_result_to_dict(const backend::ForwardRadiationResult& r, bool per_leaf, int num_brf_dirs,
                                int num_bands);
py::dict flux_result_to_dict(const backend::FluxResult& r, bool decompose, int num_bands);

// The run reads num_pulses (x, y, z) triples from each array.
void check_pulse_arrays(const FloatArray& origins, const FloatArray& directions, int num_pulses);
// The convolved waveforms shaped (pulses, bins, wavelengths); zeros of that shape
// when the run traced none (direct mode).
py::array waveform_array(const std::vector<float>& waveform, int num_pulses, int num_bins, int num_wavelengths);
// The lidar result dictionary; the executor is the prefix ("embree.cpu.", "optix.cuda.") and the workflow name.
py::dict lidar_result_to_dict(const std::vector<float>& waveform, const std::vector<float>& points, int num_bins,
                              int num_returns, int num_pulses, int num_wavelengths, bool direct_mode,
                              backend::NativeBackend backend, const char* executor_prefix);

}  // namespace qaro::module
