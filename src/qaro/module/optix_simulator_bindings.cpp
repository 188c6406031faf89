// Python class Simulator (the OptiX runs on a SceneManager) and the OptiX
// process functions, which instantiate the process-request codec with the
// argument orders (simulator, request) and (simulator, scene, request).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "module/optix_bindings.hpp"
#include "module/photon_run_dicts.hpp"
#include "module/process_codec.hpp"
#include "module/progress_adapters.hpp"
#include "module/required_objects.hpp"
#include "module/result_dicts.hpp"
#include "optix/simulator.hpp"

namespace qaro::module {

namespace py = pybind11;

namespace {

// Turns Python arguments into the parameter structs of Simulator, runs one call on a SceneManager
// and packs the result as a dict or tuple. The wrappers share one path: check or convert the
// arrays, fill the struct, run, then shape the output with the same counts the caller gave or the
// scene holds. Array inputs reach the struct either as copied vectors, made by flat_values from 1D
// contiguous arrays, or as raw pointers whose arrays must stay alive until the run returns. The
// bind functions at the end register these wrappers as Simulator methods, and the process
// functions as module-level functions.
std::vector<float> flat_values(const FloatArray& a) {
    const auto v = a.unchecked<1>();  // refuses other ranks
    return std::vector<float>(a.data(), a.data() + v.shape(0));
}

py::dict simulate(Simulator& sim, SceneManager& scene, int spp, int max_depth, const py::object& progress,
                  const py::iterable& outputs, int max_output_order) {
    // The output selection is turned into a request in its own statement, so a selection that is
    // refused raises before the simulation starts.
    const backend::OpticalProductRequest request = make_optical_product_request(outputs, max_output_order);
    return optical_product_result_to_dict(sim.simulate(scene, spp, max_depth, progress_adapter_gil(progress), request));
}

py::dict simulate_flux(Simulator& sim, SceneManager& scene, int nx, int ny, int64_t num_photons, int num_bands,
                       float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                       const py::object& progress) {
    // FluxParams is filled field by field, so a new option has to be added to the struct, this
    // list, the signature and the py::arg list together.
    Simulator::FluxParams p;
    p.nx = nx, p.ny = ny, p.num_photons = num_photons, p.num_bands = num_bands, p.prob_sun = prob_sun;
    p.max_bounces = max_bounces, p.max_depth = max_depth, p.rr_depth = rr_depth, p.decompose = decompose;
    p.progress = progress_adapter_gil(progress);
    // decompose and num_bands are given to the converter as well as to the run, so both must come
    // from the same call arguments for the dict to fit the data.
    return flux_result_to_dict(sim.simulate_flux(scene, p), decompose, num_bands);
}

// num_bands is not a field set in ForwardParams here. It only states what the caller expects, and
// is compared with the band count that the run reports before the result is laid out.
py::dict simulate_forward(Simulator& sim, SceneManager& scene, int nx, int ny, const FloatArray& layer_heights,
                          int64_t num_photons, int num_bands, bool per_leaf, const FloatArray& brf_directions,
                          int num_brf_dirs, float prob_sun, int max_depth, int terrain_instance_id, bool track_incident,
                          bool decompose, const py::object& progress) {
    Simulator::ForwardParams p;
    p.nx = nx, p.ny = ny, p.layer_heights = flat_values(layer_heights), p.num_photons = num_photons;
    p.per_leaf = per_leaf, p.num_brf_dirs = num_brf_dirs, p.prob_sun = prob_sun, p.max_depth = max_depth;
    p.terrain_instance_id = terrain_instance_id, p.track_incident = track_incident, p.decompose = decompose;
    // The directions are copied only when brf_direction_values yields a pointer for this array and
    // count. Otherwise p.brf_directions keeps its initial value, and the 1D rule of flat_values is
    // not applied to the argument.
    if (brf_direction_values(brf_directions, num_brf_dirs) != nullptr) p.brf_directions = flat_values(brf_directions);
    p.progress = progress_adapter_gil(progress);
    const backend::ForwardRadiationResult r = sim.simulate_forward(scene, p);
    // The band count is read from the result, so this check can only follow the run. With the
    // default num_bands of 1 and a result of 3 bands, Python gets a ValueError instead of a dict
    // shaped for the wrong number of bands.
    if (num_bands != r.n_bands) throw py::value_error("forward num_bands must match the scene's band count");
    return forward_result_to_dict(r, per_leaf, num_brf_dirs, num_bands);
}

py::dict simulate_lidar(Simulator& sim, SceneManager& scene, const FloatArray& pulse_origins,
                        const FloatArray& pulse_directions, int num_pulses, float beam_half_angle_rad,
                        int beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                        float min_range, float max_range, int num_wavelengths, float pulse_fwhm_ns,
                        float peak_threshold, int max_returns_per_pulse, bool direct_mode) {
    // The origins, the directions and num_pulses are checked together before anything is copied,
    // because the struct carries the count separately from the two vectors.
    check_pulse_arrays(pulse_origins, pulse_directions, num_pulses);
    Simulator::LiDARLaunchParams p;
    // These are copies owned by the struct, so unlike the energy-balance wrappers below, this run
    // does not depend on the lifetime of the Python arrays.
    p.pulse_origins = flat_values(pulse_origins);
    p.pulse_directions = flat_values(pulse_directions);
    p.num_pulses = num_pulses, p.beam_half_angle_rad = beam_half_angle_rad;
    p.beam_samples_per_dim = beam_samples_per_dim, p.pulse_energy = pulse_energy, p.sensor_area = sensor_area;
    p.range_resolution = range_resolution, p.min_range = min_range, p.max_range = max_range;
    p.num_wavelengths = num_wavelengths, p.pulse_fwhm_ns = pulse_fwhm_ns, p.peak_threshold = peak_threshold;
    p.max_returns_per_pulse = max_returns_per_pulse, p.direct_mode = direct_mode;
    const Simulator::LiDARResult r = sim.simulate_lidar(scene, p);
    // direct_mode goes into the run and also picks the identity attached to the result: the point
    // cloud workflow when true, the waveform workflow when false. The two uses must stay in step,
    // or the result would be labelled with the other workflow.
    return lidar_result_to_dict(
        r, num_pulses, num_wavelengths,
        direct_mode ? backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::lidar_point_cloud,
                                             "optix.cuda.lidar_point_cloud")
                    : backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::lidar_waveform,
                                             "optix.cuda.lidar_waveform"));
}

// Only sw_albedos needs conversion here. The other arguments are scalars, and the two result
// vectors become separate 1D arrays.
py::tuple run_energy_balance(Simulator& sim, SceneManager& scene, int band_type, int n_samples, float sun_irradiance,
                             float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x, float sun_dir_y,
                             float sun_dir_z, bool two_sided, const py::object& sw_albedos) {
    Simulator::EnergyBalanceParams p;
    p.band_type = band_type, p.n_samples = n_samples, p.sun_irradiance = sun_irradiance;
    p.sky_diffuse_radiance = sky_diffuse_radiance, p.sky_lw_radiance = sky_lw_radiance;
    p.sun_dir_x = sun_dir_x, p.sun_dir_y = sun_dir_y, p.sun_dir_z = sun_dir_z, p.two_sided = two_sided;
    // Declared outside the if block because p.sw_albedos points into this vector. Moving it inside
    // would leave the pointer dangling by the time the run reads it.
    std::vector<float> albedos;
    if (!sw_albedos.is_none()) {
        const FloatArray a = FloatArray::ensure(sw_albedos);
        // ensure returns a null handle rather than throwing when the object cannot be converted,
        // so that test has to come before ndim is read.
        if (!a || a.ndim() != 1) throw std::runtime_error("sw_albedos must be 1D");
        albedos.assign(a.data(), a.data() + a.shape(0));
        p.sw_albedos = albedos.data();
        // The length is not compared with the scene here; it is passed on as the count that goes
        // with the pointer.
        p.sw_albedos_count = albedos.size();
    }
    const physiology::IncidentRadiation r = sim.run_energy_balance(scene, p);
    // Each array takes its length from its own vector, so an empty bottom comes back as an array
    // of length 0 and not as None.
    return py::make_tuple(vector_to_array({static_cast<int64_t>(r.top.size())}, r.top),
                          vector_to_array({static_cast<int64_t>(r.bottom.size())}, r.bottom));
}

// A float32 view of an optional argument; none for None.
FloatArray optional_floats(const py::object& o) { return o.is_none() ? FloatArray() : FloatArray::ensure(o); }

// Checks the spectral arrays against n_bands and the scene, then passes them by pointer without
// copying them into the struct. The pointers refer to the parameters and to the local FloatArray
// handles, all of which live until the function returns and so outlast the run.
py::dict run_energy_balance_multiband(Simulator& sim, SceneManager& scene, int n_bands, int n_samples, int max_depth,
                                       const FloatArray& sun_irradiance, const FloatArray& sky_diffuse_radiance,
                                       const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                       float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                       const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                       const py::object& sw_transmittance) {
    Simulator::EnergyBalanceMultibandParams p;
    p.n_bands = n_bands, p.n_samples = n_samples, p.max_depth = max_depth;
    p.sun_dir_x = sun_dir_x, p.sun_dir_y = sun_dir_y, p.sun_dir_z = sun_dir_z, p.two_sided = two_sided;
    // Array shapes are signed py::ssize_t values, so the band count is held in the same type for
    // the comparisons below.
    const py::ssize_t B = n_bands;
    // A zero-length array means not given, which is what the default argument supplies, and the
    // struct's pointer is then left as it was. With n_bands = 3, a length of 3 is accepted, a
    // length of 2 raises, and a length of 0 is skipped.
    if (sun_irradiance.size() > 0) {
        if (sun_irradiance.ndim() != 1 || sun_irradiance.shape(0) != B)
            throw std::runtime_error("sun_irradiance must be 1D with length n_bands");
        p.sun_irradiance = sun_irradiance.data();
    }
    if (sky_diffuse_radiance.size() > 0) {
        if (sky_diffuse_radiance.ndim() != 1 || sky_diffuse_radiance.shape(0) != B)
            throw std::runtime_error("sky_diffuse_radiance must be 1D with length n_bands");
        p.sky_diffuse_radiance = sky_diffuse_radiance.data();
    }
    // The handle must stay at function scope: if the conversion made a new array, this is what
    // keeps the memory behind p.sky_directional_table alive.
    const FloatArray sky = optional_floats(sky_directional_table);
    if (!sky_directional_table.is_none()) {
        // The table has one 16 by 32 grid for each band, so 3 bands give 3 * 16 * 32 = 1536 values
        // in the count stored below.
        if (sky.ndim() != 3 || sky.shape(0) != B || sky.shape(1) != 16 || sky.shape(2) != 32)
            throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
        p.sky_directional_table = sky.data();
        p.sky_directional_table_count = static_cast<size_t>(sky.size());
    }
    const FloatArray albedos = optional_floats(sw_albedos);
    if (!sw_albedos.is_none()) {
        // Only the rank is checked here. The expected layout of n_bands * n_prims values appears
        // in the message, while the actual length travels in sw_albedos_count.
        if (albedos.ndim() != 1) throw std::runtime_error("sw_albedos must be 1D (flattened [n_bands * n_prims])");
        p.sw_albedos = albedos.data();
        p.sw_albedos_count = static_cast<size_t>(albedos.size());
    }
    // Each negated test adds 0 or 1, so the sum is the number of split optics arrays that were
    // given. Only 0 and 3 pass; one or two arrays would leave the set incomplete, so they raise.
    const int given = !sw_reflectance.is_none() + !sw_back_reflectance.is_none() + !sw_transmittance.is_none();
    if (given != 0 && given != 3)
        throw std::runtime_error("split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance");
    const FloatArray front = optional_floats(sw_reflectance), back = optional_floats(sw_back_reflectance),
                     trans = optional_floats(sw_transmittance);
    if (given == 3) {
        // Both factors are widened to 64 bits before the multiplication, so a large scene with
        // many bands does not overflow int. For example, 3 bands and 1000 primitives require 3000
        // values in each array.
        const int64_t values = static_cast<int64_t>(B) * static_cast<int64_t>(scene.n_primitives());
        // The loop goes over addresses so that the array handles are not copied, and applies one
        // length rule to all three.
        for (const FloatArray* a : {&front, &back, &trans})
            if (a->ndim() != 1 || a->shape(0) != values)
                throw std::runtime_error(
                    "split Mesh optics must be flattened arrays with n_bands * n_primitives values");
        p.sw_reflectance = front.data(), p.sw_back_reflectance = back.data(), p.sw_transmittance = trans.data();
        // One count serves all three pointers, because the loop above has proved that the lengths
        // are equal.
        p.sw_optics_count = static_cast<size_t>(values);
    }
    // The run fills these three vectors by reference, and they are given their shapes only
    // afterwards.
    std::vector<float> top, bottom, sunlit;
    sim.run_energy_balance_multiband(scene, p, top, bottom, sunlit);
    const int64_t P = scene.n_primitives();
    // An empty bottom cannot be shaped as bands by primitives, so it becomes a 1D array of length
    // 0. Callers should test its size before indexing it by band.
    py::array bottom_array = bottom.empty() ? vector_to_array({0}, bottom) : vector_to_array({B, P}, bottom);
    // The tuple order of top, bottom and sunlit is the order promised in the docstring below, so
    // the two must change together. sunlit has one value for each primitive and no band axis.
    return wrap_with_execution(
        py::make_tuple(vector_to_array({B, P}, top), bottom_array, vector_to_array({P}, sunlit)),
        backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::radiation_field_process,
                               "optix.cuda.radiation_field_process"));
}

// Passed to def as the method's docstring, so this text is what Python's help shows.
constexpr const char* kEnergyBalanceDoc =
    "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is empty "
    "when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE.";

constexpr const char* kMultibandDoc =
    "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). Spectral arrays "
    "have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty when two_sided=False. "
    "Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is retained for legacy "
    "callers.";

}  // namespace

// Free functions that take Simulator& first become methods, since pybind11 binds the instance to
// the first parameter. Each py::arg is matched to a C++ parameter by position, not by name, so the
// lists below must follow the order of the signatures.
void bind_optix_simulator_methods(py::class_<Simulator>& c) {
    // No argument names: the context and the PTX directory are positional only.
    c.def(py::init([](OptiXContext* context, const std::string& ptx_dir) {
              // The context is taken as a pointer because pybind11 passes None as a null pointer,
              // which lets required handle it under the name Simulator. The new object is owned by
              // the Python instance, and keep_alive<1, 2> keeps the context object alive for as
              // long as that instance exists.
              return new Simulator(required(context, "Simulator"), ptx_dir);
          }),
          py::keep_alive<1, 2>());
    c.def("init", &Simulator::init);
    // Default values are converted once, at registration, and shared by later calls. A tuple suits
    // outputs because no caller can alter it.
    c.def("simulate", &simulate, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
          py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
    // layer_heights has no default although nx and ny before it do, so it must be given, either by
    // keyword or as the fourth positional argument after scene, nx and ny.
    c.def("simulate_forward", &simulate_forward, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
          py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
          py::arg("per_leaf") = false, py::arg("brf_directions") = py::none(), py::arg("num_brf_dirs") = 0,
          py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
          py::arg("track_incident") = false, py::arg("decompose") = false, py::arg("progress") = py::none());
    // max_bounces, max_depth and rr_depth are neighbouring ints, so swapping two names here would
    // still compile and silently exchange their values.
    c.def("simulate_flux", &simulate_flux, py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
          py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
          py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none());
    c.def("run_energy_balance", &run_energy_balance, kEnergyBalanceDoc, py::arg("scene"), py::arg("band_type") = 0,
          py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f, py::arg("sky_diffuse_radiance") = 0.0f,
          py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
          py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none());
    // The two irradiance arguments default to zero-length arrays, matching the size tests in the
    // wrapper, while the optional tables default to None, matching its is_none tests. Changing one
    // side requires changing the other.
    c.def("run_energy_balance_multiband", &run_energy_balance_multiband, kMultibandDoc, py::arg("scene"),
          py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
          py::arg("sun_irradiance") = FloatArray(std::vector<py::ssize_t>{0}),
          py::arg("sky_diffuse_radiance") = FloatArray(std::vector<py::ssize_t>{0}),
          py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
          py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
          py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
          py::arg("sw_transmittance") = py::none());
    // Adds run_turbid_leaf_rrt to the same class object, so it appears in Python as an ordinary
    // Simulator method.
    bind_optix_turbid_leaf_method(c);
    c.def("simulate_lidar", &simulate_lidar, py::arg("scene"), py::arg("pulse_origins"), py::arg("pulse_directions"),
          py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 0.0005f, py::arg("beam_samples_per_dim") = 10,
          py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f, py::arg("range_resolution") = 0.15f,
          py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f, py::arg("num_wavelengths") = 1,
          py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = 1e-8f, py::arg("max_returns_per_pulse") = 5,
          py::arg("direct_mode") = false);
    bind_optix_microwave_methods(c);
}

// Creating the class_ object registers the type with pybind11. This must happen before Python can
// hold a Simulator to pass to the process functions.
void bind_optix_simulator_class(py::module_& m) {
    py::class_<Simulator> c(m, "Simulator");
    bind_optix_simulator_methods(c);
}

// These functions take the simulator and scene as pointers so that None arrives as null and goes
// through required with the Python-visible function name. That name is repeated as a string in
// each lambda and must match the one given to def.
void bind_optix_process_functions(py::module_& m) {
    m.def(
        "solve_physiology_optix",
        [](Simulator* sim, const py::dict& request) {
            return solve_physiology_request(required(sim, "solve_physiology_optix"), request);
        },
        py::arg("simulator"), py::arg("request"));
    m.def(
        "execute_photosynthesis_process_static_optix",
        [](Simulator* sim, const py::dict& request) {
            return execute_photosynthesis_process_static_request(
                required(sim, "execute_photosynthesis_process_static_optix"), request);
        },
        py::arg("simulator"), py::arg("request"));
    m.def(
        "execute_photosynthesis_process_dynamic_optix",
        [](Simulator* sim, SceneManager* scene, const py::dict& request) {
            const char* entry = "execute_photosynthesis_process_dynamic_optix";
            // C++ does not fix the order in which function arguments are evaluated. Checking the
            // simulator in its own statement ensures that it is handled before the scene when both
            // are None.
            Simulator& simulator = required(sim, entry);  // the arguments in order
            return execute_photosynthesis_process_dynamic_request(simulator, required(scene, entry), request);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("request"));
    m.def(
        "execute_energy_balance_process_optix",
        [](Simulator* sim, SceneManager* scene, const py::dict& request) {
            const char* entry = "execute_energy_balance_process_optix";
            Simulator& simulator = required(sim, entry);  // the arguments in order
            return execute_energy_balance_process_request(simulator, required(scene, entry), request);
        },
        py::arg("simulator"), py::arg("scene"), py::arg("request"));
    m.def(
        "finalize_sif_process_optix",
        [](Simulator* sim, const py::dict& request) {
            return finalize_sif_process_request(required(sim, "finalize_sif_process_optix"), request);
        },
        py::arg("simulator"), py::arg("request"));
    m.def(
        "assemble_sif_source_optix",
        [](Simulator* sim, const py::dict& request) {
            return assemble_sif_source_request(required(sim, "assemble_sif_source_optix"), request);
        },
        py::arg("simulator"), py::arg("request"));
}

}  // namespace qaro::module
