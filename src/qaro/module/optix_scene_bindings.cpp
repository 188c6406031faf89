// Python class SceneManager (the OptiX scene): every method in registration order.
// Bodies check and convert their arguments before they touch the scene, so a
// refused call leaves the scene as it was.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "core/mesh_checks.hpp"
#include "module/optical_media_bindings.hpp"
#include "module/optix_bindings.hpp"
#include "module/required_objects.hpp"
#include "module/scene_array_args.hpp"
#include "module/scene_setters.hpp"
#include "optix/scene_manager.hpp"

namespace qaro::module {
namespace {

using backend::require_bounded;
using backend::require_bounded_values;
using backend::require_direction_or_zero;
using backend::require_transform;

// Tells the shared media methods where this scene keeps its table. It returns a reference and
// holds no state, since those methods create a fresh OptixMedia for each lookup.
struct OptixMedia {
    const std::vector<OpticalTurbidMediumData>& operator()(const SceneManager& s) const { return s.optical_media; }
};
using Media = OpticalMediaMethods<SceneManager, OptixMedia>;

int add_mesh(SceneManager& s, const FloatArray& vertices, const FloatArray& normals, const IndicesArg& indices,
             int material_id) {
    // All three shapes are tested before any conversion, because the row conversions below build
    // float3 and int3 values from groups of three. The three arrays may still differ in their
    // number of rows as far as this test goes.
    if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices.array, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    return static_cast<int>(s.add_mesh(rows_of_three<float3>(vertices), rows_of_three<float3>(normals),
                                        rows_of_three<int3>(indices.array), material_id));
}

int add_instances_xform(SceneManager& s, int mesh_id, const FloatArrayC& xforms) {
    if (!is_rows_of(xforms, 12)) throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    // Each row is checked before the single add call, so one bad transform in the batch adds no
    // instance at all. The pointer step relies on the C-contiguous type FloatArrayC: row 2 starts
    // at element 24.
    for (py::ssize_t k = 0; k < xforms.shape(0); ++k) require_transform(xforms.data() + 12 * k, "xforms");
    return static_cast<int>(s.add_instances_xform(mesh_id, xforms.data(), static_cast<size_t>(xforms.shape(0))));
}

// Every list entry is converted before the material exists, so a bad entry adds nothing.
int add_material(SceneManager& s, int type, int offset, const py::list& scalar_params) {
    const MaterialScalars params = material_scalars(scalar_params);
    const uint32_t id = s.add_material(MaterialType(type), offset);
    // The new entry can be addressed only after add_material has returned its id. Only the first
    // params.count values are copied, so the remaining parameters keep what add_material left in
    // them.
    std::copy(params.values.begin(), params.values.begin() + params.count, s.materials[id].params);
    return static_cast<int>(id);
}

py::array_t<float> primitive_normals(const SceneManager& s) {
    py::array_t<float> out({static_cast<py::ssize_t>(s.primitive_normals.size()), py::ssize_t(3)});
    float* n = out.mutable_data();
    // Writes the components one normal at a time into the flat (N, 3) buffer, with row p starting
    // at element 3 * p. A scene without primitive normals gives an array of shape (0, 3).
    for (size_t p = 0; p < s.primitive_normals.size(); ++p) put3(n + 3 * p, s.primitive_normals[p]);
    return out;
}

py::array_t<int32_t> instance_primitive_offsets(const SceneManager& s) {
    // The range constructor converts each offset to int32_t, the element type promised to Python,
    // into a temporary vector that flat_array turns into the result.
    const std::vector<int32_t> offsets(s.instance_prim_offsets.begin(), s.instance_prim_offsets.end());
    return flat_array(offsets);
}

void bind_building(py::class_<SceneManager>& c) {
    // A pointer parameter receives None as a null pointer, so the context passes through
    // required() before the scene is constructed. keep_alive<1, 2> ties the context (argument 2)
    // to the new scene (argument 1): Python cannot collect the context while the scene object
    // exists, even if the caller drops its own reference.
    c.def(py::init([](OptiXContext* context) { return new SceneManager(required(context, "SceneManager")); }),
          py::keep_alive<1, 2>());
    c.def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
          py::arg("material_id") = 0);
    c.def(
        "add_instance",
        [](SceneManager& s, int mesh_id, float x, float y, float z, float scale) {
            // Position and scale are turned into a transform first, so this method and
            // add_instance_xform both end in the same SceneManager::add_instance call.
            return static_cast<int>(s.add_instance(mesh_id, backend::instance_position_transform(x, y, z, scale).data()));
        },
        py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0, py::arg("z") = 0, py::arg("scale") = 1.0f);
    c.def(
        "add_instance_xform",
        [](SceneManager& s, int mesh_id, const FloatArray& xform) {
            const std::array<float, 12> m = checked_transform(xform);
            return static_cast<int>(s.add_instance(mesh_id, m.data()));
        },
        py::arg("mesh_id"), py::arg("xform"));
    c.def("add_instances_xform", &add_instances_xform, py::arg("mesh_id"), py::arg("xforms"),
          kAddInstancesXformDoc);
    c.def(
        "update_instance_transform",
        [](SceneManager& s, int id, const FloatArray& xform) {
            // The checked copy is complete before the scene is touched, so a refused transform
            // leaves the instance with its previous one.
            const std::array<float, 12> m = checked_transform(xform);
            s.update_instance_transform(id, m.data());
        },
        py::arg("id"), py::arg("xform"));
    c.def("refit_ias", &SceneManager::refit_ias);
    // A second Python name for refit_ias. build_reuse_geometry and has_meshes below are second
    // names in the same way, so a change to one of these C++ methods shows under both of its
    // names.
    c.def("refit_instances", &SceneManager::refit_ias);
    c.def("set_num_bands", &SceneManager::set_num_bands);
    c.def("clear_for_reuse", &SceneManager::clear_for_reuse);
    c.def("build_reuse_gas", &SceneManager::build_reuse_gas);
    c.def("build_reuse_geometry", &SceneManager::build_reuse_gas);
    c.def("has_gpu_meshes", &SceneManager::has_gpu_meshes);
    c.def("has_meshes", &SceneManager::has_gpu_meshes);
    c.def("add_material", &add_material, py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
    // The argument is evaluated before the member call, so values that fail the check throw before
    // an upload starts; update_spectral_params below works the same way.
    c.def("upload_spectral_params",
          [](SceneManager& s, const FloatArray& values) { s.upload_spectral_params(checked_spectral_values(values)); });
    c.def("update_spectral_params", [](SceneManager& s, int offset, const FloatArray& values) {
        s.update_spectral_params(offset, checked_spectral_values(values));
    });
}

void bind_media(py::class_<SceneManager>& c) {
    c.def("set_optical_turbid_media", &Media::set_optical_turbid_media, py::arg("leaf_area_density"),
          py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
          py::arg("material_medium_ids"));
    c.def("num_optical_turbid_media", &SceneManager::num_optical_turbid_media);
    c.def("material_medium_ids", &SceneManager::material_medium_ids);
    // Adds the three query methods between material_medium_ids and geometry_build_revision. The
    // setter is not part of this helper and is therefore registered separately above.
    bind_optical_media_queries<SceneManager, OptixMedia>(c);
    c.def("geometry_build_revision", &SceneManager::geometry_build_revision);
}

void bind_optical_description(py::class_<SceneManager>& c) {
    // The direction is converted and checked while the arguments are evaluated, so a bad one
    // throws before set_emitter runs. The type arrives as a plain int and is cast to EmitterType
    // without a range test in this lambda.
    c.def("set_emitter", [](SceneManager& s, int type, const FloatArray& direction, int spectral_offset) {
        s.set_emitter(EmitterType(type), checked_direction(direction, "emitter direction"), spectral_offset);
    });
    c.def("update_emitter_direction", [](SceneManager& s, const FloatArray& direction) {
        s.update_emitter_direction(checked_direction(direction, "emitter direction"));
    });
    c.def(
        "set_sensor",
        [](SceneManager& s, int type, int width, int height, float ortho_w, float ortho_h,
           const FloatArray& cam_xform, float fov, int projection_type, bool terrain_following) {
            // Building the record can throw, and it happens before either setter runs, so a
            // refused sensor also leaves the terrain setting alone. The terrain flag is passed on
            // with every call: leaving it out sends false, so a caller who wants terrain following
            // must repeat it each time the sensor is set.
            s.set_sensor(checked_sensor_record(type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type));
            s.set_terrain_following(terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
    c.def("set_sky", &SceneManager::set_sky, py::arg("spectral_offset"));
    c.def("set_directional_sky", &SceneManager::set_directional_sky, py::arg("spectral_offset"));
    c.def(
        "set_hw_sky",
        [](SceneManager& s, int spectral_offset, float sun_x, float sun_y, float sun_z) {
            const float3 sun{sun_x, sun_y, sun_z};
            // The sun vector goes through a different check from the emitter directions above, one
            // that by its name also admits the zero vector. It runs before set_hw_sky so that a
            // refused vector changes nothing.
            require_direction_or_zero(sun, "sun direction");
            s.set_hw_sky(spectral_offset, sun);
        },
        py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    c.def(
        "set_repetitive",
        [](SceneManager& s, int num_repetitions, float scene_x_size, float scene_y_size) {
            // Each size is checked on its own first, because the repetition check after them works
            // with the count and both sizes together. The scene is changed only when all three
            // have passed.
            require_bounded(scene_x_size, "scene_x_size");
            require_bounded(scene_y_size, "scene_y_size");
            backend::require_tile_repetitions(num_repetitions, scene_x_size, scene_y_size, "num_repetitions");
            s.set_repetitive(num_repetitions, scene_x_size, scene_y_size);
        },
        py::arg("num_repetitions"), py::arg("scene_x_size"), py::arg("scene_y_size"));
}

void bind_state_and_counts(py::class_<SceneManager>& c) {
    c.def("build", &SceneManager::build);
    c.def("is_built", &SceneManager::is_built);
    c.def("total_triangles", &SceneManager::total_triangles);
    c.def("num_instances", &SceneManager::num_instances);
    c.def("max_height", &SceneManager::max_height);
    c.def("min_height", &SceneManager::min_height);
    c.def("aabb", [](const SceneManager& s) {
        // Returns ((x_min, y_min, min_height_), (x_max, y_max, max_height_)): the third component
        // of each corner is the height bound, the same extent that goes by min_height and
        // max_height elsewhere in this class.
        return std::make_tuple(std::make_tuple(s.x_min, s.y_min, s.min_height_),
                               std::make_tuple(s.x_max, s.y_max, s.max_height_));
    });
    c.def(
        "set_measurement_plane",
        [](SceneManager& s, float height) {
            // The height is checked before the setter, so a refused value keeps the previous
            // measurement plane.
            require_bounded(height, "height");
            s.set_measurement_plane(height);
        },
        py::arg("height"));
    // The shared function template is instantiated for this scene type and bound like a method,
    // with the scene as its first parameter. The same Unguarded policy is given to the state
    // setters in bind_primitive_state, so they should be changed together.
    c.def("set_thermal_mode", &set_thermal_mode_guarded<Unguarded, SceneManager>, py::arg("enabled"),
          py::arg("wavelengths"));
    c.def("thermal_mode", &SceneManager::thermal_mode);
    c.def("band_wavelengths", &SceneManager::band_wavelengths);
    c.def("num_emitters", &SceneManager::num_emitters);
    c.def("set_populate_primitive_soa", &SceneManager::set_populate_primitive_soa, py::arg("enabled"),
          "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
          "RRT-based paths.");
    c.def("is_populate_primitive_soa", &SceneManager::is_populate_primitive_soa,
          "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
          "enabled or implied by thermal/SIF mode).");
    c.def("n_primitives", &SceneManager::n_primitives, "Total triangle count across all instances (after build).");
}

void bind_primitive_state(py::class_<SceneManager>& c) {
    c.def("get_instance_primitive_offsets", &instance_primitive_offsets,
          "Return the primitive prefix sum for each backend instance.");
    c.def(
        "get_primitive_areas", [](const SceneManager& s) { return flat_array(s.primitive_areas); },
        "Return per-primitive areas (m\u00b2) as a numpy array.");
    c.def("get_primitive_normals", &primitive_normals, "Return world-space per-primitive unit normals.");
    c.def(
        "get_primitive_mat_ids", [](const SceneManager& s) { return flat_array(s.materialize_primitive_mat_ids()); },
        "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
        "metadata).");
    // The setter is assembled from parts: the member function that stores the values, the check
    // applied to them, the name used for the argument and the message for a wrong shape. The
    // emissivity setter below has the same structure but takes the unit-interval check in place of
    // the temperature check.
    c.def("set_primitive_temperatures",
          per_primitive_setter<Unguarded, std::runtime_error>(&SceneManager::set_primitive_temperatures,
                               backend::require_temperature_values, "temperatures", "temperatures must be 1D"),
          py::arg("temperatures"),
          "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads "
          "these in preference to mat.params[2..4] when set.");
    c.def("clear_primitive_temperatures", &SceneManager::clear_primitive_temperatures,
          "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4]).");
    c.def(
        "get_primitive_temperatures", [](const SceneManager& s) { return flat_array(s.primitive_temperatures); },
        "Return host-side per-primitive temperatures (mostly for testing).");
    c.def("set_primitive_emissivities",
          per_primitive_setter<Unguarded, std::runtime_error>(&SceneManager::set_primitive_emissivities,
                               backend::require_unit_interval_values, "emissivities", "emissivities must be 1D"),
          py::arg("emissivities"),
          "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT "
          "kernel for \u03b5 in the Lambertian emission term \u03b5 \u03c3 T\u2074 / \u03c0.");
    c.def("clear_primitive_emissivities", &SceneManager::clear_primitive_emissivities,
          "Clear the per-primitive emissivity override.");
    // Takes four arguments that together describe one state, and the keyword names must stay in
    // this order because pybind11 assigns them by position.
    c.def(
        "set_instance_turbid_thermal_state",
        turbid_thermal_state_setter<Unguarded, SceneManager>(),
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
        py::arg("emissivity"), "Upload conditional TurbidBoundary thermal state by instance.");
    c.def("clear_instance_turbid_thermal_state", &SceneManager::clear_instance_turbid_thermal_state);
    // Band-major order means that the values of one band for all primitives lie together. With 2
    // bands and 100 primitives the array holds 200 values, and band 1 of primitive 5 is at 1 * 100
    // + 5 = 105.
    c.def("set_primitive_sif_spectra", spectra_setter<Unguarded>(&SceneManager::set_primitive_sif_spectra), py::arg("spectra"),
          py::arg("n_sif_bands"),
          "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
          "(band-major). After upload, the backward kernel emits SIF from each hit primitive.");
    c.def("clear_primitive_sif_spectra", &SceneManager::clear_primitive_sif_spectra,
          "Clear the per-primitive SIF emission spectra.");
    // Uses the same layout with instances in place of primitives: 2 bands and 3 instances make 6
    // values, and band 1 of instance 0 is at index 3.
    c.def("set_instance_sif_spectra", spectra_setter<Unguarded>(&SceneManager::set_instance_sif_spectra), py::arg("spectra"),
          py::arg("n_sif_bands"),
          "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances].");
    c.def("clear_instance_sif_spectra", &SceneManager::clear_instance_sif_spectra);
    // This helper registers on the same class object, so its place in the sequence decides where
    // its entry falls in the registration order.
    bind_instance_sif_source_fields<Unguarded>(c);
    c.def("clear_instance_sif_source_fields", &SceneManager::clear_instance_sif_source_fields);
    c.def("instance_triangle_counts", &SceneManager::instance_triangle_counts);
    c.def("set_sif_only_mode", &SceneManager::set_sif_only_mode, py::arg("enabled"),
          "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
          "optical reflectance (BSDF/NEE/sky).");
}

}  // namespace

// The calls follow the registration order that the header promises, so a new method belongs in the
// group and position where it should appear. Taking the class object from the caller keeps the
// creation of the Python class separate from filling it.
void bind_optix_scene_methods(py::class_<SceneManager>& c) {
    bind_building(c);
    bind_media(c);
    bind_optical_description(c);
    bind_state_and_counts(c);
    bind_primitive_state(c);
}

// The class object must exist before methods can be added to it. Registering OptiXContext earlier
// in the module lets the constructor's generated signature show the Python class name instead of
// the C++ one.
void bind_optix_scene_class(py::module_& m) {
    py::class_<SceneManager> c(m, "SceneManager");
    bind_optix_scene_methods(c);
}

}  // namespace qaro::module
