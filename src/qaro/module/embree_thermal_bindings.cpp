// CPU energy-balance runs (single and multiband) and the turbid-leaf reverse
// transport. Every array handed to a run is checked against the length the run
// reads, so nothing is read past its end.
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "core/input_checks.hpp"
#include "core/radiation_input_checks.hpp"
#include "core/result_checks.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/energy_balance_transport.hpp"
#include "embree/turbid_leaf_rrt.hpp"
#include "module/embree_bindings.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_leaf_rrt_args.hpp"

namespace qaro::module {
namespace {

using embree::EmbreeSceneManager;

// An optional float array argument: None or an empty array is absent (null).
struct OptionalFloats {
    // Holds the converted array for as long as the struct lives; data points into its buffer, so a
    // run may read data only while this object exists.
    RequestArray<float> array;
    const float* data = nullptr;
    size_t size = 0;

    // The early returns leave data null and size 0, so None and an array without values look the
    // same to every later step.
    OptionalFloats(const py::object& value) {
        if (value.is_none()) return;
        array = RequestArray<float>(value);
        if (array.size() == 0) return;
        data = array.data();
        size = static_cast<size_t>(array.size());
    }

    // A given array must hold exactly `expected` values.
    void require(size_t expected, const char* name, const char* what) const {
        // An absent input passes whatever the expected length. Only the total number of values
        // counts, not the shape: for 3 bands and 100 primitives a (3, 100) array and a flat one of
        // 300 both pass.
        if (data != nullptr && size != expected) throw py::value_error(std::string(name) + " must hold " + what);
    }
    // A given array must hold at least one value (only its first is read).
    bool given() const { return data != nullptr; }

    // A view of the same memory, not a copy; an absent input becomes a null pointer with size 0.
    backend::InputValues values() const { return {data, size}; }
};

// The short-wave inputs both energy-balance runs share (the Vulkan runs check the same).
void require_physical(const OptionalFloats& sun, const OptionalFloats& sky, const OptionalFloats& table,
                      const OptionalFloats& albedo, const OptionalFloats& reflectance,
                      const OptionalFloats& back_reflectance, const OptionalFloats& transmittance) {
    // The braces fill the check's argument by position, so this order must follow that of the type
    // require_shortwave_inputs takes.
    backend::require_shortwave_inputs({sun.values(), sky.values(), table.values(), albedo.values(),
                                       reflectance.values(), back_reflectance.values(), transmittance.values()});
}

// Gathers the inputs, checks array lengths against the scene, then the values, and only then runs.
// Absent inputs travel as null pointers all the way to the renderer.
py::tuple run_energy_balance_cpu(EmbreeSceneManager& scene, int n_samples, int max_depth, int band_type,
                                 const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
                                 float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                 bool two_sided, const py::object& sw_albedos, const py::object& sw_reflectance,
                                 const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    const OptionalFloats sun(sun_irradiance), sky(sky_diffuse_radiance), albedo(sw_albedos),
        reflectance(sw_reflectance), back_reflectance(sw_back_reflectance), transmittance(sw_transmittance);
    // The lock comes before the primitive count is read, so the count the arrays are checked
    // against is still true when the run reads them.
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const size_t P = scene.n_primitives();
    albedo.require(P, "sw_albedos", "one value per primitive");
    reflectance.require(P, "sw_reflectance", "one value per primitive");
    back_reflectance.require(P, "sw_back_reflectance", "one value per primitive");
    transmittance.require(P, "sw_transmittance", "one value per primitive");
    // This run has no directional sky table, so an absent one fills its place in the shared check.
    require_physical(sun, sky, OptionalFloats(py::none()), albedo, reflectance, back_reflectance, transmittance);
    backend::require_radiance(sky_lw_radiance, "sky_lw_radiance");
    const embree::EnergyBalanceRadiationResult r = embree::render_energy_balance(
        scene, n_samples, max_depth, band_type, sun.data, sky.data, sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z,
        two_sided, albedo.data, reflectance.data, back_reflectance.data, transmittance.data, 0);
    const int64_t n = scene.n_primitives();
    backend::require_finite_result(r.top, "energy-balance run", "top");
    backend::require_finite_result(r.bottom, "energy-balance run", "bot");
    // The result is a pair in either case, so Python can unpack it without looking at two_sided.
    // With 500 primitives the lengths are 500 and 500 for two sides, 500 and 0 for one.
    return py::make_tuple(vector_to_array({n}, r.top), vector_to_array({two_sided ? n : 0}, r.bottom));
}

py::dict run_energy_balance_multiband_cpu(EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth,
                                          const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
                                          const py::object& sky_directional_table, float sun_dir_x, float sun_dir_y,
                                          float sun_dir_z, bool two_sided, const py::object& sw_albedos,
                                          const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                          const py::object& sw_transmittance) {
    const OptionalFloats sun(sun_irradiance), sky(sky_diffuse_radiance), table(sky_directional_table),
        albedo(sw_albedos), reflectance(sw_reflectance), back_reflectance(sw_back_reflectance),
        transmittance(sw_transmittance);
    // This must precede the cast to size_t below, where a negative count would turn into a huge
    // one. Zero is let through, and then any array with values is refused because the expected
    // lengths are all 0. The 64 in the message has to follow kMaxEnergyBalanceBands by hand.
    if (n_bands < 0 || n_bands > embree::kMaxEnergyBalanceBands)
        throw py::value_error("n_bands must be between 0 and 64");
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    // Both factors are size_t, so B * P is not computed in int: 64 bands times 40 million
    // primitives is 2.56 billion, past the limit of a 32-bit int.
    const size_t B = static_cast<size_t>(n_bands), P = scene.n_primitives();
    sun.require(B, "sun_irradiance", "n_bands values");
    sky.require(B, "sky_diffuse_radiance", "n_bands values");
    // 512 is the 16 * 32 table of one band, so 3 bands need 1536 values.
    table.require(B * 512, "sky_directional_table", "n_bands * 16 * 32 values");
    albedo.require(B * P, "sw_albedos", "n_bands * n_primitives values");
    reflectance.require(B * P, "sw_reflectance", "n_bands * n_primitives values");
    back_reflectance.require(B * P, "sw_back_reflectance", "n_bands * n_primitives values");
    transmittance.require(B * P, "sw_transmittance", "n_bands * n_primitives values");
    require_physical(sun, sky, table, albedo, reflectance, back_reflectance, transmittance);
    const embree::EnergyBalanceRadiationResult r = embree::render_energy_balance_multiband(
        scene, n_bands, n_samples, max_depth, sun.data, sky.data, table.data, sun_dir_x, sun_dir_y, sun_dir_z,
        two_sided, albedo.data, reflectance.data, back_reflectance.data, transmittance.data, 0);
    // The lock is still held here, so this second read of the primitive count gives the P used for
    // the checks, and the results are shaped by the same number.
    return energy_balance_multiband_envelope(
        n_bands, static_cast<int64_t>(scene.n_primitives()), r.top, r.bottom, r.sunlit_fraction, two_sided,
        backend::make_identity(backend::NativeBackend::embree, backend::NativeWorkflow::radiation_field_process,
                               "embree.cpu.radiation_field_process"));
}

using FloatArrayC = RequestArray<float>;

// Samples, media and instances each set the length of some arrays: sample arrays are checked by
// shape first, and the media and instance tables by count once the lock is held.
py::dict run_turbid_leaf_rrt_cpu(EmbreeSceneManager& scene, const FloatArrayC& positions, const FloatArrayC& normals,
                                 const Int32ArrayArg<kLeafMediumIdsName>& medium_ids_arg,
                                 const Int32ArrayArg<kLeafInstanceIdsName>& instance_ids_arg,
                                 const Int32ArrayArg<kLeafOffsetsName>& active_medium_offsets_arg,
                                 const Int32ArrayArg<kLeafActiveMediaName>& active_medium_ids_arg,
                                 const Int32ArrayArg<kLeafActiveInstancesName>& active_instance_ids_arg,
                                 int n_bands, int rays_per_sample, int max_depth, const FloatArrayC& sun_irradiance,
                                 const FloatArrayC& sky_diffuse_radiance, const py::object& sky_directional_table,
                                 const FloatArrayC& medium_reflectance, const FloatArrayC& medium_back_reflectance,
                                 const FloatArrayC& medium_transmittance, bool thermal_mode,
                                 const FloatArrayC& instance_lw_radiance, const FloatArrayC& instance_emissivity,
                                 float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    const auto &medium_ids = medium_ids_arg.array, &instance_ids = instance_ids_arg.array,
               &active_medium_offsets = active_medium_offsets_arg.array,
               &active_medium_ids = active_medium_ids_arg.array, &active_instance_ids = active_instance_ids_arg.array;
    // The two active id lists are left out because their length is the number of active entries,
    // not the number of samples; their sizes are passed on separately below.
    const py::ssize_t n = require_leaf_sample_shapes(
        {positions, normals, medium_ids_arg, instance_ids_arg, active_medium_offsets_arg});
    require_positive_band_count(n_bands);
    const OptionalFloats table(sky_directional_table);
    require_directional_sky_shape(sky_directional_table, table.array, n_bands);

    // Without thermal mode the two instance arrays are replaced by None, so their contents and
    // lengths are ignored and the run gets null pointers. The cast to py::object gives both
    // branches of the conditional one type.
    const OptionalFloats sun(sun_irradiance), sky(sky_diffuse_radiance), reflectance(medium_reflectance),
        back_reflectance(medium_back_reflectance), transmittance(medium_transmittance),
        lw(thermal_mode ? py::object(instance_lw_radiance) : py::none()),
        emissivity(thermal_mode ? py::object(instance_emissivity) : py::none());
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    // Media and instance counts are read under the lock and so cannot change before the run ends.
    const size_t B = static_cast<size_t>(n_bands), M = scene.num_optical_turbid_media(), I = scene.num_instances();
    sun.require(B, "sun_irradiance", "n_bands values");
    sky.require(B, "sky_diffuse_radiance", "n_bands values");
    // These tables hold one value per medium and band, so 2 media and 5 bands need 10. Empty
    // arrays count as absent even though Python must pass the arguments.
    reflectance.require(M * B, "medium_reflectance", "n_media * n_bands values");
    back_reflectance.require(M * B, "medium_back_reflectance", "n_media * n_bands values");
    transmittance.require(M * B, "medium_transmittance", "n_media * n_bands values");
    lw.require(I, "instance_lw_radiance", "one value per instance");
    emissivity.require(I, "instance_emissivity", "one value per instance");

    // params holds bare pointers into the argument arrays and the OptionalFloats locals above.
    // Both outlive the run, and params must not be kept after this function returns.
    embree::TurbidLeafRRTParams params;
    params.positions = positions.data();
    params.normals = normals.data();
    params.medium_ids = medium_ids.data();
    params.instance_ids = instance_ids.data();
    params.active_medium_offsets = active_medium_offsets.data();
    params.active_medium_ids = active_medium_ids.data();
    params.active_instance_ids = active_instance_ids.data();
    // NumPy sizes are signed 64-bit on common platforms, so each goes through narrow_count with a
    // label saying what was counted, in place of a silent conversion.
    params.n_samples = narrow_count(n, "leaf samples");
    params.n_active_entries = narrow_count(active_medium_ids.size(), "active medium entries");
    params.n_active_instance_entries = narrow_count(active_instance_ids.size(), "active instance entries");
    params.n_bands = n_bands;
    params.rays_per_sample = rays_per_sample;
    params.max_depth = max_depth;
    // The seed is fixed, so Python cannot choose another one for a repeated run.
    params.seed = 0;
    params.sun_irradiance = sun.data;
    params.sky_diffuse_radiance = sky.data;
    params.sky_directional_table = table.data;
    params.medium_reflectance = reflectance.data;
    params.medium_back_reflectance = back_reflectance.data;
    params.medium_transmittance = transmittance.data;
    params.thermal_mode = thermal_mode;
    params.instance_lw_radiance = lw.data;
    params.instance_emissivity = emissivity.data;
    params.sun_dir[0] = sun_dir_x, params.sun_dir[1] = sun_dir_y, params.sun_dir[2] = sun_dir_z;
    const embree::TurbidLeafRRTResult r = embree::run_turbid_leaf_rrt_cpu(scene, params);

    // The payload tuple is built first, and wrap_with_execution then joins it to the record of
    // which backend and workflow ran.
    const py::tuple payload =
        leaf_rrt_payload(n_bands, n, r.top, r.bottom, r.direct_top, r.direct_bottom, r.sunlit_probability);
    return wrap_with_execution(payload, backend::make_identity(backend::NativeBackend::embree,
                                                               backend::NativeWorkflow::radiation_field_process,
                                                               "embree.cpu.turbid_leaf_rrt"));
}

}  // namespace

void bind_embree_thermal_functions(py::module_& m) {
    // Omitted inputs arrive as None, which OptionalFloats turns into null, and the sun direction
    // defaults to the positive z axis.
    m.def("run_energy_balance_multiband_cpu", &run_energy_balance_multiband_cpu, py::arg("scene"), py::arg("n_bands"),
          py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_directional_table") = py::none(),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    m.def("run_energy_balance_cpu", &run_energy_balance_cpu, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // Some arguments without a default follow ones that have one, so calls that rely on those
    // defaults must name the later ones. The two instance arrays have to be passed even without
    // thermal mode, where empty arrays will do.
    m.def("run_turbid_leaf_rrt_cpu", &run_turbid_leaf_rrt_cpu, py::arg("scene"), py::arg("positions"),
          py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
          py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
          py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
          py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(),
          py::arg("medium_reflectance"), py::arg("medium_back_reflectance"), py::arg("medium_transmittance"),
          py::arg("thermal_mode") = false, py::arg("instance_lw_radiance"), py::arg("instance_emissivity"),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace qaro::module
