// The GPU runs of VulkanSceneManager from Python: camera images, flux and
// forward radiation grids, BRF and lidar, packed by the CPU bindings' packers.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <vector>

#include "core/result_checks.hpp"
#include "module/progress_adapters.hpp"
#include "module/result_dicts.hpp"
#include "module/photon_run_dicts.hpp"
#include "module/vulkan_bindings.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {
namespace {

using Scene = vulkan::VulkanSceneManager;
using FloatArrayC = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Copies the values into a vector that no longer depends on the NumPy array. The single pointer
// range is right only because FloatArrayC forces C-contiguous storage; a strided view would have
// to be read element by element.
std::vector<float> flat_values(const FloatArrayC& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

py::dict simulate_backward(Scene& s, int spp, int max_depth, const py::iterable& outputs, int max_output_order) {
    // The requested outputs are parsed before the run starts, so a bad entry raises without any
    // GPU work.
    const backend::OpticalProductRequest request = make_optical_product_request(outputs, max_output_order);
    return optical_product_result_to_dict(s.simulate_backward(spp, max_depth, request));
}

py::dict simulate_flux(Scene& s, int nx, int ny, int64_t num_photons, int num_bands, float prob_sun, int max_bounces,
                       int max_depth, int rr_depth, bool decompose, const py::object& progress) {
    const backend::FluxResult r = s.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                                  rr_depth, decompose, progress_adapter(progress));
    // The band count comes from the result, not from the num_bands argument, so the array shapes
    // follow what the run produced. The same decompose flag steers the run and the packing, and
    // the two must agree.
    return flux_result_to_dict(r, decompose, r.n_bands);
}

py::dict simulate_forward_radiation(Scene& s, int nx, int ny, const FloatArray& layer_heights, int64_t num_photons,
                                    int num_bands, bool per_leaf, float prob_sun, int max_depth, int rr_depth,
                                    int terrain_instance_id, bool decompose, const py::object& progress) {
    // The dimension is checked here because flat_values drops the shape: a 2D array would
    // otherwise pass as one long list of heights.
    if (layer_heights.ndim() != 1) throw py::value_error("layer_heights must be 1D");
    // Yields a C-contiguous float array, which is the input itself when it already fits, so
    // flat_values can read it through one pointer.
    const FloatArrayC heights = FloatArrayC::ensure(layer_heights);
    const backend::ForwardRadiationResult r =
        s.simulate_forward_radiation(nx, ny, flat_values(heights), num_photons, num_bands, per_leaf, prob_sun,
                                     max_depth, rr_depth, terrain_instance_id, decompose, progress_adapter(progress));
    // The run returns a leaf tally only when asked; brf and albedo stay empty.
    return forward_result_to_dict(r, true, 0, r.n_bands);
}

py::dict simulate_brf(Scene& s, const FloatArrayC& directions, int64_t num_photons, int max_depth,
                      const py::object& progress) {
    // Accepts only whole xyz triples: 6 values give 2 directions and 7 are refused. An empty array
    // passes and gives an empty direction list.
    if (directions.ndim() != 1 || directions.size() % 3 != 0)
        throw py::value_error("directions must be a flat float3 array");
    std::vector<float3> dirs(static_cast<size_t>(directions.size() / 3));
    // Components are interleaved, so direction 1 reads values 3, 4 and 5. The data pointer may be
    // indexed flat because the parameter type forces C order.
    for (size_t i = 0; i < dirs.size(); ++i)
        dirs[i] = {directions.data()[3 * i], directions.data()[3 * i + 1], directions.data()[3 * i + 2]};
    const backend::ForwardRadiationResult r = s.simulate_brf(dirs, num_photons, max_depth, progress_adapter(progress));
    // Checked before any dictionary is made, so a result that fails the check is not handed to
    // Python.
    backend::require_finite_result(r.brf, "vulkan.ray_query.optical_brf", "brf");
    py::dict d;
    // One row per direction and one column per band: 2 directions with 3 bands give shape (2, 3),
    // filled from 6 values. r.brf must therefore hold the bands of one direction next to each
    // other.
    d["brf"] = vector_to_array({static_cast<int64_t>(dirs.size()), r.n_bands}, r.brf);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

py::dict simulate_lidar(Scene& s, const FloatArray& pulse_origins, const FloatArray& pulse_directions, int num_pulses,
                        float beam_half_angle_rad, int beam_samples_per_dim, float pulse_energy, float sensor_area,
                        float range_resolution, float min_range, float max_range, int num_wavelengths,
                        float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse, bool direct_mode) {
    if (pulse_origins.ndim() != 1 || pulse_directions.ndim() != 1)
        throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
    // Once flattened, the arrays carry no shape, so they are held against num_pulses before the
    // run indexes them by pulse.
    check_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
    const backend::LidarResult r = s.simulate_lidar(
        flat_values(FloatArrayC::ensure(pulse_origins)), flat_values(FloatArrayC::ensure(pulse_directions)),
        num_pulses, beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area, range_resolution, min_range,
        max_range, num_wavelengths, pulse_fwhm_ns, peak_threshold, max_returns_per_pulse, direct_mode);
    // The identity is chosen from the same direct_mode flag that was passed to the run, so the
    // label names the workflow that was asked for. The packing takes the pulse and wavelength
    // counts from the arguments, which makes the check above matter here too.
    return lidar_result_to_dict(
        r, num_pulses, num_wavelengths,
        direct_mode ? backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::lidar_point_cloud,
                                             "vulkan.ray_query.lidar_point_cloud")
                    : backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::lidar_waveform,
                                             "vulkan.ray_query.lidar_waveform"));
}

}  // namespace

void bind_vulkan_optical_runs(py::class_<vulkan::VulkanSceneManager>& c) {
    // The default for outputs is built once, at registration, and shared by later calls; a tuple
    // suits this because Python code cannot change it.
    c.def("simulate_backward", &simulate_backward, py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
    // The photon and band counts have no defaults, so a caller must choose them. A progress value
    // of None still goes through progress_adapter, which turns it into the argument the scene
    // expects.
    c.def("simulate_flux", &simulate_flux, py::arg("nx"), py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"),
          py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
          py::arg("decompose") = false, py::arg("progress") = py::none());
    c.def("simulate_forward_radiation", &simulate_forward_radiation, py::arg("nx"), py::arg("ny"),
          py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"), py::arg("per_leaf") = false,
          py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
          py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
    c.def("simulate_brf", &simulate_brf, py::arg("directions"), py::arg("num_photons"), py::arg("max_depth") = 16,
          py::arg("progress") = py::none());
}

// Kept apart from bind_vulkan_optical_runs so that the class binder can register the thermal
// methods between the two groups.
void bind_vulkan_lidar_run(py::class_<vulkan::VulkanSceneManager>& c) {
    // With the defaults direct_mode is false, so a plain call reports the lidar_waveform identity;
    // passing true reports lidar_point_cloud.
    c.def("simulate_lidar", &simulate_lidar, py::arg("pulse_origins"), py::arg("pulse_directions"),
          py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10,
          py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f,
          py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1,
          py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = 1e-8f, py::arg("max_returns_per_pulse") = 5,
          py::arg("direct_mode") = false);
}

}  // namespace qaro::module
