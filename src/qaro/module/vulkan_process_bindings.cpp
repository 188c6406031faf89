// The Vulkan process functions (the process-request codec instantiated for
// VulkanSceneManager) and the scene's thermal and microwave run methods.
#include <pybind11/numpy.h>

#include <vector>

#include "core/result_checks.hpp"
#include "module/process_codec.hpp"
#include "module/required_objects.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"
#include "module/turbid_leaf_rrt_args.hpp"
#include "module/vulkan_bindings.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {
namespace {

using vulkan::VulkanSceneManager;
using Scene = VulkanSceneManager;

// All values of a converted array (any layout or numeric type given) as a vector.
template <typename T>
std::vector<T> values_of(const RequestArray<T>& array) {
    // Copies size() elements straight from data(), which relies on contiguous storage. The shape
    // is lost here, so a function that depends on it must check it on the array before calling
    // this.
    return std::vector<T>(array.data(), array.data() + array.size());
}

// The same for an optional array-like; None gives no values.
template <typename T>
std::vector<T> values_of(const py::object& value) {
    // None and an empty array both end as an empty vector, so the native run cannot tell them
    // apart.
    if (value.is_none()) return {};
    // Only the array overload can deduce T from its argument, so this call goes there and does not
    // recurse. For the same reason callers with a py::object must write values_of<float>.
    return values_of(RequestArray<T>(value));
}

// Bound as a method, with the scene as self. The albedos are copied to a vector for the run, and
// the two result vectors come back as a tuple of one-dimensional arrays, top first.
py::tuple run_energy_balance_gpu(Scene& scene, int band_type, int n_samples, float sun_irradiance,
                                 float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x, float sun_dir_y,
                                 float sun_dir_z, bool two_sided, const RequestArray<float>& sw_albedos) {
    const auto [top, bot] =
        scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance,
                                     sun_dir_x, sun_dir_y, sun_dir_z, two_sided, values_of(sw_albedos));
    // Both vectors are checked before either array is built, so the tuple is made only after both
    // checks have returned.
    backend::require_finite_result(top, "energy-balance run", "top");
    backend::require_finite_result(bot, "energy-balance run", "bot");
    return py::make_tuple(vector_to_array({static_cast<int64_t>(top.size())}, top),
                          vector_to_array({static_cast<int64_t>(bot.size())}, bot));
}

// Copies the array arguments into vectors, runs the scene and leaves the result layout to the
// shared envelope function. The directional table and the three reflectance and transmittance
// arguments are optional and reach the run as empty vectors when None.
py::dict run_energy_balance_multiband_gpu(Scene& scene, int n_bands, int n_samples,
                                          const RequestArray<float>& sun_irradiance,
                                          const RequestArray<float>& sky_diffuse_radiance, float sun_dir_x,
                                          float sun_dir_y, float sun_dir_z, bool two_sided,
                                          const RequestArray<float>& sw_albedos,
                                          const py::object& sky_directional_table, int max_depth,
                                          const py::object& sw_reflectance, const py::object& sw_back_reflectance,
                                          const py::object& sw_transmittance) {
    std::vector<float> table;
    if (!sky_directional_table.is_none()) {
        // The converted array is kept in a variable so that the shape test and the copy below use
        // the same conversion.
        const RequestArray<float> t(sky_directional_table);
        // The run gets only flat values, so a table with swapped axes but the right size would go
        // unnoticed without this test. With 3 bands the table holds 3 * 16 * 32 = 1536 values.
        // ndim() is tested first because shape() raises for an axis that does not exist.
        if (t.ndim() != 3 || t.shape(0) != n_bands || t.shape(1) != 16 || t.shape(2) != 32)
            throw std::runtime_error("sky_directional_table must have shape [n_bands, 16, 32]");
        table.assign(t.data(), t.data() + t.size());
    }
    // These vectors and the table all have the same type, so the compiler cannot catch two of them
    // swapped in the call below. Its order also differs from the Python signature: max_depth comes
    // third, and the sun and sky values precede the table.
    const std::vector<float> transmittance = values_of<float>(sw_transmittance),
                             back_reflectance = values_of<float>(sw_back_reflectance),
                             reflectance = values_of<float>(sw_reflectance), albedos = values_of(sw_albedos),
                             sky = values_of(sky_diffuse_radiance), sun = values_of(sun_irradiance);
    const vulkan::EnergyBalanceMultibandResult r = scene.run_energy_balance_multiband_gpu(
        n_bands, n_samples, max_depth, sun, sky, table, sun_dir_x, sun_dir_y, sun_dir_z, two_sided, albedos,
        reflectance, back_reflectance, transmittance);
    // The envelope needs the band count, primitive count and two_sided flag beside the flat
    // vectors. The identity records which backend and workflow produced the values.
    return energy_balance_multiband_envelope(
        n_bands, scene.n_primitives(), r.top, r.bot, r.sunlit_fraction, two_sided,
        backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::radiation_field_process,
                               "vulkan.ray_query.radiation_field_process"));
}

// Takes N rays as two four-column arrays plus the material map and lookup tables, passes all of
// them flat to the scene and returns the values as rows of four.
py::array_t<float> run_microwave_wavefront(
    Scene& scene, bool active_mode, int max_depth, float air_temperature, float atmosphere_tau, int soil_count,
    int vegetation_count, int trunk_count, int response_table_size, const RequestArray<float>& origins,
    const RequestArray<float>& directions, const RequestArray<int32_t>& material_map,
    const RequestArray<float>& passive_soil_table, const RequestArray<float>& active_soil_table,
    const RequestArray<float>& smooth_soil_table, const RequestArray<float>& vegetation_parameters,
    const RequestArray<float>& trunk_parameters, const RequestArray<float>& trunk_response_table,
    const RequestArray<float>& trunk_dihedral_scattering, const RequestArray<float>& dihedral_ground_table,
    const RequestArray<uint32_t>& lut_info, const RequestArray<float>& mueller_lut,
    const RequestArray<float>& cosine_cdf, const RequestArray<float>& azimuth_cdf) {
    // The number of columns is read only after ndim() is known to be 2, since shape(1) raises on a
    // one-dimensional array. Both arrays must have the same number of rows; zero rows pass, as
    // shape (0, 4).
    if (origins.ndim() != 2 || origins.shape(1) != 4 || directions.ndim() != 2 || directions.shape(1) != 4 ||
        directions.shape(0) != origins.shape(0))
        throw py::value_error("origins and directions must have shape (N, 4)");
    // Long runs of arguments here share the type std::vector<float>, so their order must be kept
    // by hand. Only material_map and lut_info hold integers.
    const std::vector<float> values = scene.run_microwave_wavefront(
        active_mode, max_depth, air_temperature, atmosphere_tau, soil_count, vegetation_count, trunk_count,
        response_table_size, values_of(origins), values_of(directions), values_of(material_map),
        values_of(passive_soil_table), values_of(active_soil_table), values_of(smooth_soil_table),
        values_of(vegetation_parameters), values_of(trunk_parameters), values_of(trunk_response_table),
        values_of(trunk_dihedral_scattering), values_of(dihedral_ground_table), values_of(lut_info),
        values_of(mueller_lut), values_of(cosine_cdf), values_of(azimuth_cdf));
    // The check runs on the flat vector, before it is given a shape and handed to Python.
    backend::require_finite_result(values, "vulkan.ray_query.microwave_wavefront", "result");
    // Four consecutive values form one row, so 8 values become an array of shape (2, 4).
    return vector_to_array({static_cast<int64_t>(values.size() / 4), 4}, values);
}

// Checks shapes and band count, runs the scene on flat copies, then shapes the results with the
// sample and band counts and attaches the execution identity. Optical and thermal inputs are both
// passed on whatever thermal_mode says.
py::dict run_turbid_leaf_rrt_gpu(Scene& scene, const RequestArray<float>& positions, const RequestArray<float>& normals,
                                 const Int32ArrayArg<kLeafMediumIdsName>& medium_ids,
                                 const Int32ArrayArg<kLeafInstanceIdsName>& instance_ids,
                                 const Int32ArrayArg<kLeafOffsetsName>& active_medium_offsets,
                                 const Int32ArrayArg<kLeafActiveMediaName>& active_medium_ids,
                                 const Int32ArrayArg<kLeafActiveInstancesName>& active_instance_ids, int n_bands,
                                 int rays_per_sample, int max_depth, const RequestArray<float>& sun_irradiance,
                                 const RequestArray<float>& sky_diffuse_radiance,
                                 const py::object& sky_directional_table, const RequestArray<float>& medium_reflectance,
                                 const RequestArray<float>& medium_back_reflectance,
                                 const RequestArray<float>& medium_transmittance, bool thermal_mode,
                                 const RequestArray<float>& instance_lw_radiance,
                                 const RequestArray<float>& instance_emissivity, float sun_dir_x, float sun_dir_y,
                                 float sun_dir_z) {
    // The shape check also yields the sample count n, which is used again to build the payload
    // because the result vectors are flat.
    const py::ssize_t n =
        require_leaf_sample_shapes({positions, normals, medium_ids, instance_ids, active_medium_offsets});
    // This comes before the sky table test, which compares against n_bands.
    require_positive_band_count(n_bands);
    // None skips the test and later becomes an empty vector. Otherwise the object is converted
    // once here for its shape and again in the call below for its values.
    if (!sky_directional_table.is_none())
        require_directional_sky_shape(sky_directional_table, RequestArray<float>(sky_directional_table), n_bands);
    // The integer arguments arrive in a named wrapper, hence .array in each call. This copies
    // their elements into the std::vector<int> used for the run.
    const auto ints = [](const IntegerArrayC<int32_t>& a) { return std::vector<int>(a.data(), a.data() + a.size()); };
    const vulkan::TurbidLeafRRTGpuResult r = scene.run_turbid_leaf_rrt_gpu(
        values_of(positions), values_of(normals), ints(medium_ids.array), ints(instance_ids.array),
        ints(active_medium_offsets.array), ints(active_medium_ids.array), ints(active_instance_ids.array), n_bands,
        rays_per_sample, max_depth, values_of(sun_irradiance), values_of(sky_diffuse_radiance),
        values_of<float>(sky_directional_table), values_of(medium_reflectance), values_of(medium_back_reflectance),
        values_of(medium_transmittance), thermal_mode, values_of(instance_lw_radiance),
        values_of(instance_emissivity), sun_dir_x, sun_dir_y, sun_dir_z);
    // Combines the six values of the run that Python receives: n_bands and n give the layout for
    // the five result vectors.
    const py::tuple payload =
        leaf_rrt_payload(n_bands, n, r.top, r.bottom, r.direct_top, r.direct_bottom, r.sunlit_probability);
    return wrap_with_execution(payload, backend::make_identity(backend::NativeBackend::vulkan,
                                                               backend::NativeWorkflow::radiation_field_process,
                                                               "vulkan.ray_query.turbid_leaf_rrt"));
}

}  // namespace

// Array parameters refuse None (TypeError): numpy would read it as one NaN.
void bind_vulkan_thermal_methods(py::class_<VulkanSceneManager>& c) {
    // The default albedo array has length 0 and is created once, at registration. Sharing it
    // between calls does no harm because values_of copies it.
    c.def("run_energy_balance_gpu", &run_energy_balance_gpu, py::arg("band_type"), py::arg("n_samples"),
          py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"), py::arg("sun_dir_x"),
          py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
          py::arg("sw_albedos").none(false) = py::array_t<float>(0));
    // pybind11 pairs these names with the function's parameters by position. It checks their
    // number at compile time but not their order, so a parameter moved in the function must be
    // moved here too.
    c.def("run_energy_balance_multiband_gpu", &run_energy_balance_multiband_gpu, py::arg("n_bands"),
          py::arg("n_samples"), py::arg("sun_irradiance").none(false), py::arg("sky_diffuse_radiance").none(false), py::arg("sun_dir_x"),
          py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
          py::arg("sw_albedos").none(false) = py::array_t<float>(0), py::arg("sky_directional_table") = py::none(),
          py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // No argument has a default, so a caller must supply every table, even one that is empty.
    c.def("run_microwave_wavefront", &run_microwave_wavefront, py::arg("active_mode"), py::arg("max_depth"),
          py::arg("air_temperature"), py::arg("atmosphere_tau"), py::arg("soil_count"), py::arg("vegetation_count"),
          py::arg("trunk_count"), py::arg("response_table_size"), py::arg("origins").none(false), py::arg("directions").none(false),
          py::arg("material_map").none(false), py::arg("passive_soil_table").none(false), py::arg("active_soil_table").none(false),
          py::arg("smooth_soil_table").none(false), py::arg("vegetation_parameters").none(false), py::arg("trunk_parameters").none(false),
          py::arg("trunk_response_table").none(false), py::arg("trunk_dihedral_scattering").none(false), py::arg("dihedral_ground_table").none(false),
          py::arg("lut_info").none(false), py::arg("mueller_lut").none(false), py::arg("cosine_cdf").none(false), py::arg("azimuth_cdf").none(false));
    // Required arguments follow rays_per_sample and max_depth, which have defaults. A caller who
    // leaves those two out must therefore pass the later ones by keyword.
    c.def("run_turbid_leaf_rrt_gpu", &run_turbid_leaf_rrt_gpu, py::arg("positions"), py::arg("normals"),
          py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
          py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
          py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance").none(false),
          py::arg("sky_diffuse_radiance").none(false), py::arg("sky_directional_table") = py::none(),
          py::arg("medium_reflectance").none(false), py::arg("medium_back_reflectance").none(false), py::arg("medium_transmittance").none(false),
          py::arg("thermal_mode") = false, py::arg("instance_lw_radiance").none(false), py::arg("instance_emissivity").none(false),
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

// Each lambda takes the scene as a pointer because pybind11 turns None into a null pointer.
// required() receives it with the function's Python name before the request is handed on. That
// name is written twice, at registration and in the call, and both must be changed together.
void bind_vulkan_process_functions(py::module_& m) {
    m.def(
        "solve_physiology_vulkan",
        [](Scene* scene, const py::dict& request) {
            return solve_physiology_request(required(scene, "solve_physiology_vulkan"), request);
        },
        py::arg("scene"), py::arg("request"));
    // The static and dynamic functions take the same two arguments and differ only in the request
    // function they call, so the caller chooses the mode by name.
    m.def(
        "execute_photosynthesis_process_static_vulkan",
        [](Scene* scene, const py::dict& request) {
            return execute_photosynthesis_process_static_request(
                required(scene, "execute_photosynthesis_process_static_vulkan"), request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "execute_photosynthesis_process_dynamic_vulkan",
        [](Scene* scene, const py::dict& request) {
            return execute_photosynthesis_process_dynamic_request(
                required(scene, "execute_photosynthesis_process_dynamic_vulkan"), request);
        },
        py::arg("scene"), py::arg("request"));
    // The scene is resolved while the arguments are evaluated, so a refusal by required() comes
    // before the request function starts.
    m.def(
        "execute_energy_balance_process_vulkan",
        [](Scene* scene, const py::dict& request) {
            return execute_energy_balance_process_request(required(scene, "execute_energy_balance_process_vulkan"),
                                                          request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "finalize_sif_process_vulkan",
        [](Scene* scene, const py::dict& request) {
            return finalize_sif_process_request(required(scene, "finalize_sif_process_vulkan"), request);
        },
        py::arg("scene"), py::arg("request"));
    // The returned dictionary is passed to Python as the request function built it; like the
    // bindings above, this one adds no keys.
    m.def(
        "assemble_sif_source_vulkan",
        [](Scene* scene, const py::dict& request) {
            return assemble_sif_source_request(required(scene, "assemble_sif_source_vulkan"), request);
        },
        py::arg("scene"), py::arg("request"));
}

}  // namespace qaro::module
