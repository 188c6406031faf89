// Simulator.run_turbid_leaf_rrt: the leaf-sample and optics arrays checked against
// each other and the scene, then handed to the OptiX run by pointer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "core/result_records.hpp"
#include "module/optix_bindings.hpp"
#include "module/result_dicts.hpp"
#include "module/turbid_leaf_rrt_args.hpp"

namespace qaro::module {

namespace {

using FloatArrayC = RequestArray<float>;

// Checks the arrays of a leaf-sample run against one another and the scene, fills
// TurbidLeafRRTParams with pointers into them, and returns five result arrays with an execution
// identity. The shape checks must come first, because the parameter struct carries bare pointers
// and a few counts, so the run gets no shapes of its own to compare. Arrays of size 0 are passed
// as null where data_or_null is used. The bind function registers the wrapper on the Simulator
// class with its default arguments.
const float* data_or_null(const FloatArrayC& a) { return a.size() > 0 ? a.data() : nullptr; }

py::dict run_turbid_leaf_rrt(Simulator& sim, SceneManager& scene, const FloatArrayC& positions,
                             const FloatArrayC& normals, const Int32ArrayArg<kLeafMediumIdsName>& medium_ids,
                             const Int32ArrayArg<kLeafInstanceIdsName>& instance_ids,
                             const Int32ArrayArg<kLeafOffsetsName>& active_medium_offsets,
                             const Int32ArrayArg<kLeafActiveMediaName>& active_medium_ids_arg,
                             const Int32ArrayArg<kLeafActiveInstancesName>& active_instance_ids_arg, int n_bands,
                             int rays_per_sample, int max_depth, const FloatArrayC& sun_irradiance,
                             const FloatArrayC& sky_diffuse_radiance, const py::object& sky_directional_table,
                             const FloatArrayC& medium_reflectance, const FloatArrayC& medium_back_reflectance,
                             const FloatArrayC& medium_transmittance, bool thermal_mode,
                             const FloatArrayC& instance_lw_radiance, const FloatArrayC& instance_emissivity,
                             float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // The id arguments are wrappers carrying a compile-time name, and the array itself is their
    // array member. These references only shorten the access and copy nothing.
    const auto &active_medium_ids = active_medium_ids_arg.array, &active_instance_ids = active_instance_ids_arg.array;
    // The shared sample count n comes from the check over all five per-sample arrays, so they are
    // validated as a group before any data pointer is taken.
    const py::ssize_t n =
        require_leaf_sample_shapes({positions, normals, medium_ids, instance_ids, active_medium_offsets});
    // Entry i of the two lists forms one medium and instance pair, so the lists must be equally
    // long. n_active below is taken from the first list alone and holds for both because of this
    // check.
    require_shape(active_medium_ids.ndim() == 1 && active_instance_ids.ndim() == 1 &&
                      active_medium_ids.shape(0) == active_instance_ids.shape(0),
                  "active medium and instance arrays must be matching 1D arrays");
    require_positive_band_count(n_bands);
    const py::ssize_t B = n_bands;
    // The default for this argument has length 0, which does not match a positive band count. A
    // caller therefore has to pass the array, with zeros if there is no sun.
    require_shape(has_shape(sun_irradiance, {B}), "sun_irradiance must have shape [n_bands]");
    require_shape(has_shape(sky_diffuse_radiance, {B}), "sky_diffuse_radiance must have shape [n_bands]");
    // The table is held in a local so that converted data stays alive until the run has used the
    // pointer taken from it.
    const FloatArrayC table =
        sky_directional_table.is_none() ? FloatArrayC() : FloatArrayC(py::object(sky_directional_table));
    // The original object is passed along with the converted table, so that None can be told apart
    // from a table that was given but is empty.
    require_directional_sky_shape(sky_directional_table, table, n_bands);
    // The default is a 1D array, so leaving the optics out fails here on the rank.
    require_shape(medium_reflectance.ndim() == 2 && medium_reflectance.shape(1) == B,
                  "medium_reflectance must have shape [n_media, n_bands]");
    // The rows of medium_reflectance set the media count that the other two optics arrays and the
    // scene must match. For example, with 2 media and 3 bands, all three arrays are [2, 3] and the
    // scene must report 2 turbid media.
    const py::ssize_t media = medium_reflectance.shape(0);
    require_shape(has_shape(medium_back_reflectance, {media, B}),
                  "medium_back_reflectance must match medium_reflectance");
    require_shape(has_shape(medium_transmittance, {media, B}), "medium_transmittance must match medium_reflectance");
    require_shape(media == static_cast<py::ssize_t>(scene.num_optical_turbid_media()),
                  "medium optics row count must match scene media");
    const py::ssize_t instances = scene.num_instances();
    // Outside thermal mode the test short-circuits and the two instance arrays may have any shape.
    // This is acceptable because their pointers are then set to null below.
    require_shape(
        !thermal_mode || (has_shape(instance_lw_radiance, {instances}) && has_shape(instance_emissivity, {instances})),
        "thermal instance arrays must match num_instances");

    // From here on the struct only borrows memory. The arrays belong to the parameters and to the
    // local table, so p must not be kept beyond this call.
    Simulator::TurbidLeafRRTParams p;
    p.positions = positions.data();
    p.normals = normals.data();
    p.medium_ids = medium_ids.array.data();
    p.instance_ids = instance_ids.array.data();
    p.active_medium_offsets = active_medium_offsets.array.data();
    p.active_medium_ids = active_medium_ids.data();
    p.active_instance_ids = active_instance_ids.data();
    // The counts are Python-sized integers and pass through narrow_count, with a label for each,
    // instead of a bare cast.
    p.n_samples = narrow_count(n, "leaf samples");
    p.n_active = narrow_count(active_medium_ids.size(), "active medium entries");
    p.n_bands = n_bands;
    p.rays_per_sample = rays_per_sample;
    p.max_depth = max_depth;
    // The seed is fixed and is not among the Python arguments, so callers cannot vary it from one
    // run to the next.
    p.seed = 0;
    p.sun_irradiance = data_or_null(sun_irradiance);
    p.sky_diffuse_radiance = data_or_null(sky_diffuse_radiance);
    // The table's pointer and count are set together, and both keep their initial values when None
    // was given.
    if (!sky_directional_table.is_none()) {
        p.sky_directional_table = table.data();
        p.sky_directional_table_count = narrow_count(table.size(), "sky_directional_table");
    }
    p.medium_reflectance = medium_reflectance.data();
    p.medium_back_reflectance = medium_back_reflectance.data();
    p.medium_transmittance = medium_transmittance.data();
    p.thermal_mode = thermal_mode;
    // The mode is tested again so that arrays passed outside thermal mode, whose shapes were not
    // checked, never reach the run.
    p.instance_lw_radiance = thermal_mode ? data_or_null(instance_lw_radiance) : nullptr;
    p.instance_emissivity = thermal_mode ? data_or_null(instance_emissivity) : nullptr;
    p.sun_dir_x = sun_dir_x, p.sun_dir_y = sun_dir_y, p.sun_dir_z = sun_dir_z;
    std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
    sim.run_turbid_leaf_rrt(scene, p, top, bottom, direct_top, direct_bottom, sunlit);

    // Bands are the leading axis of the four irradiance arrays. With 3 bands and 100 samples they
    // are [3, 100], while sunlit is [100] because it has no band axis.
    const int64_t b = n_bands, samples = positions.shape(0);
    py::tuple payload =
        py::make_tuple(vector_to_array({b, samples}, top), vector_to_array({b, samples}, bottom),
                       vector_to_array({b, samples}, direct_top), vector_to_array({b, samples}, direct_bottom),
                       vector_to_array({samples}, sunlit));
    // The payload order matches the docstring at the registration: totals, then direct values,
    // then the sunlit probability. Python callers unpack by position, so the order is part of the
    // interface.
    return wrap_with_execution(
        payload, backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::radiation_field_process,
                                        "optix.cuda.turbid_leaf_rrt"));
}

}  // namespace

void bind_optix_turbid_leaf_method(py::class_<Simulator>& c) {
    // One zero-length array serves as the default for all the optional array arguments, which lets
    // them keep a typed array parameter instead of testing for None.
    const FloatArrayC none_given(std::vector<py::ssize_t>{0});
    c.def("run_turbid_leaf_rrt", &run_turbid_leaf_rrt,
          "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
          "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability.",
          py::arg("scene"), py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
          py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
          py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8,
          py::arg("sun_irradiance") = none_given, py::arg("sky_diffuse_radiance") = none_given,
          py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance") = none_given,
          py::arg("medium_back_reflectance") = none_given, py::arg("medium_transmittance") = none_given,
          py::arg("thermal_mode") = false, py::arg("instance_lw_radiance") = none_given,
          py::arg("instance_emissivity") = none_given, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
          py::arg("sun_dir_z") = 1.0f);
}

}  // namespace qaro::module
