// simulate_lidar_cpu: point clouds of first returns or waveforms with their
// returns on the CPU backend.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "core/result_checks.hpp"
#include "embree/lidar_simulator.hpp"
#include "module/embree_bindings.hpp"
#include "module/photon_run_dicts.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {

// Throws unless both arrays are one-dimensional and hold exactly three floats per pulse. Zero
// pulses with empty arrays pass.
void check_pulse_arrays(const FloatArray& origins, const FloatArray& directions, int num_pulses) {
    const auto o = origins.unchecked<1>();  // refuses other ranks
    const auto d = directions.unchecked<1>();
    // Widened before multiplying, since 3 * 800,000,000 would overflow an int.
    const py::ssize_t expected = 3 * static_cast<py::ssize_t>(num_pulses);
    if (num_pulses < 0 || o.shape(0) != expected || d.shape(0) != expected)
        throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
}

// Gives the waveform the shape pulses by bins by wavelengths in both modes, so a caller can index
// the result without asking which mode ran.
py::array waveform_array(const std::vector<float>& waveform, int num_pulses, int num_bins, int num_wavelengths) {
    const std::vector<int64_t> shape{num_pulses, num_bins, num_wavelengths};
    // The test is on the data and not on the mode, so any run that yields no waveform values gets
    // the zeros.
    if (!waveform.empty()) return vector_to_array(shape, waveform);
    // Direct mode traces no waveform: zeros, allocated lazily by numpy.
    return py::module_::import("numpy").attr("zeros")(py::make_tuple(num_pulses, num_bins, num_wavelengths),
                                                      "float32");
}

// Both payloads are checked for non-finite values before the dictionary is built, so a failed
// check returns no partial result. num_pulses and num_wavelengths come from the caller, while the
// bin count comes from the run.
py::dict lidar_result_to_dict(const backend::LidarResult& r, int num_pulses, int num_wavelengths,
                              const backend::NativeExecutionIdentity& identity) {
    backend::require_finite_result(r.waveform, "lidar run", "waveform");
    backend::require_finite_result(r.points, "lidar run", "points");
    py::dict d;
    d["waveform"] = waveform_array(r.waveform, num_pulses, r.num_bins, num_wavelengths);
    // Each return takes a row of 8 floats, so 3 returns need 24 values in r.points. A count below
    // zero gives an array with no rows.
    d["points"] = vector_to_array({r.num_returns > 0 ? r.num_returns : 0, 8}, r.points);
    d["num_bins"] = r.num_bins;
    d["num_returns"] = r.num_returns;
    d["_execution"] = execution_identity_to_dict(identity);
    return d;
}

namespace {

using embree::EmbreeSceneManager;

py::dict simulate_lidar_cpu(EmbreeSceneManager& scene, const FloatArray& pulse_origins,
                            const FloatArray& pulse_directions, int num_pulses, float beam_half_angle_rad,
                            int beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                            float min_range, float max_range, int num_wavelengths, float pulse_fwhm_ns,
                            float peak_threshold, int max_returns_per_pulse, bool direct_mode) {
    // Must come before the simulation, which receives bare pointers and num_pulses but no array
    // lengths: a short array would otherwise be read past its end.
    check_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const embree::LidarResult r = embree::simulate_lidar(
        scene, pulse_origins.data(), pulse_directions.data(), num_pulses, beam_half_angle_rad, beam_samples_per_dim,
        pulse_energy, sensor_area, range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns,
        peak_threshold, max_returns_per_pulse, direct_mode, 0, {});
    // The identity follows direct_mode alone, so a waveform run that finds no returns is still
    // labelled as a waveform run.
    return lidar_result_to_dict(
        r, num_pulses, num_wavelengths,
        direct_mode ? backend::make_identity(backend::NativeBackend::embree, backend::NativeWorkflow::lidar_point_cloud,
                                             "embree.cpu.lidar_point_cloud")
                    : backend::make_identity(backend::NativeBackend::embree, backend::NativeWorkflow::lidar_waveform,
                                             "embree.cpu.lidar_waveform"));
}

}  // namespace

// pybind11 pairs these names with the parameters of simulate_lidar_cpu by position. Swapping two
// neighbours of one type, such as min_range and max_range, would still compile but send each
// keyword to the wrong parameter. Unless direct_mode is passed, a call runs in waveform mode.
void bind_embree_lidar_functions(py::module_& m) {
    m.def("simulate_lidar_cpu", &simulate_lidar_cpu, py::arg("scene"), py::arg("pulse_origins"),
          py::arg("pulse_directions"), py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 0.0005f,
          py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f,
          py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f,
          py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = 1e-8f,
          py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace qaro::module
