// Python class VulkanSceneManager: every method in registration order. Arrays
// are made C-contiguous on the way in; bodies check and convert their arguments
// before they touch the scene, so a refused call leaves the scene as it was.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "module/optical_media_bindings.hpp"
#include "module/required_objects.hpp"
#include "module/scene_array_args.hpp"
#include "module/scene_setters.hpp"
#include "module/scene_query_packing.hpp"
#include "module/vulkan_bindings.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {
namespace {

using backend::require_bounded;
using backend::require_bounded_values;
using backend::require_direction_or_zero;
using vulkan::VulkanContext;
using vulkan::VulkanSceneManager;
using Scene = VulkanSceneManager;

// Tells the shared optical media methods where this scene class keeps its media. It returns a
// reference, so queries read the scene's own vector without a copy, and that reference is valid
// only while the scene lives.
struct VulkanMedia {
    const std::vector<OpticalTurbidMediumData>& operator()(const Scene& s) const { return s.optical_turbid_media; }
};
using Media = OpticalMediaMethods<Scene, VulkanMedia>;

// The 12 floats of a transform array of any shape (the scene checks the placement).
std::array<float, 12> transform_of_any_shape(const FloatArrayC& transform) {
    // Only the element count matters: shapes (12,), (3, 4) and (1, 12) pass, while a full (4, 4)
    // matrix has 16 values and is refused.
    if (transform.size() != 12) throw py::value_error("transform must contain 12 floats");
    std::array<float, 12> m;
    // Copies in C order, so a (3, 4) input lands row by row: row 1, column 0 becomes m[4]. The
    // array is returned by value, so callers can pass m.data() on without depending on the NumPy
    // memory.
    std::copy(transform.data(), transform.data() + 12, m.begin());
    return m;
}

// All values of an array of any shape, in C order (this class takes any shape).
std::vector<float> spectral_values_of(const FloatArrayC& values) { return checked_spectral_values(flatten(values)); }

int add_mesh(Scene& s, const FloatArrayC& vertices, const FloatArrayC& normals, const IndicesArg& indices,
             int material_id) {
    // All three shapes are tested before any conversion, so one wrong array stops the call before
    // the scene gains a mesh.
    if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices.array, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    return s.add_mesh(rows_of_three<float3>(FloatArray(vertices)), rows_of_three<float3>(FloatArray(normals)),
                      rows_of_three<int3>(IntArray(indices.array)), material_id);
}

int add_instances_xform(Scene& s, int mesh_id, const FloatArrayC& transforms) {
    if (!is_rows_of(transforms, 12)) throw py::value_error("transforms must have shape (N, 12)");
    // The scene reads straight from the NumPy memory, with no copy made here. Shape (5, 12) hands
    // over 5 transforms in 60 consecutive floats, which holds only because the argument type
    // forces C order.
    return s.add_instances_xform(mesh_id, transforms.data(), static_cast<size_t>(transforms.shape(0)));
}

// Every list entry is converted before the material exists, so a bad entry adds nothing.
int add_material(Scene& s, int type, int offset, const py::list& scalar_params) {
    const MaterialScalars params = material_scalars(scalar_params);
    const int id = s.add_material(MaterialType(type), offset);
    // The scalars are written into the record that add_material has just created, found by its
    // returned id; at() throws if that id is not an index into materials. Only the first
    // params.count entries are overwritten, so the others keep what add_material put there.
    std::copy(params.values.begin(), params.values.begin() + params.count, s.materials.at(static_cast<size_t>(id)).params);
    return id;
}

void set_sensor(Scene& s, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& camera_transform, float fov, int projection_type, bool terrain_following) {
    // The shared check builds the whole record first, and it refuses bad arguments before the
    // scene is changed.
    SensorData record =
        checked_sensor_record(type, width, height, ortho_w, ortho_h, camera_transform, fov, projection_type);
    // Must follow the shared check, since it replaces the fov stored there. The input is the
    // argument in degrees, not record.fov, so nothing is converted twice: 60 becomes about 1.0472
    // radians.
    record.fov = fov * 0.017453292f;  // this class converts degrees with one multiplication
    s.set_sensor(record, terrain_following);
}

py::list int_list(const std::vector<uint32_t>& values) {
    py::list out;
    // Values pass through a signed 32-bit cast, so counts up to 2147483647 come out unchanged and
    // 4294967295 would appear as -1.
    for (uint32_t v : values) out.append(py::int_(static_cast<int32_t>(v)));
    return out;
}

// The hit arrays and, for every band, the LiDAR reflectance of the material hit.
py::dict trace_closest(Scene& s, const FloatArrayC& origins, const FloatArrayC& directions, float t_min,
                       float t_max) {
    // Origins, directions and the distance range become one ray list, and the hits are later
    // addressed by the same row number.
    const std::vector<backend::Ray> rays = query_rays(origins, directions, t_min, t_max);
    const std::vector<backend::RayHit> hits = s.trace_closest(rays);
    // A negative band count is treated as zero. The reflectance array then has shape (N, 0) and
    // the inner loop does not run, while the hit arrays are still returned.
    const py::ssize_t N = static_cast<py::ssize_t>(hits.size()), B = std::max(s.num_bands, 0);
    py::array_t<float> reflectance({N, B});
    // Cells are addressed flat as i * B + b: with 3 bands, hit 2 and band 1 land at index 7.
    float* r = reflectance.mutable_data();
    // The new array starts uninitialised, so each cell must be written, including those of rays
    // that missed. A miss gets 0 without a material lookup, because its material_id need not name
    // a material.
    for (py::ssize_t i = 0; i < N; ++i)
        for (py::ssize_t b = 0; b < B; ++b)
            r[i * B + b] = hits[i].hit ? s.lidar_reflectance(hits[i].material_id, static_cast<int>(b),
                                                              hits[i].is_back_face)
                                       : 0.0f;
    py::dict out = hit_arrays_dict(hits);
    out["reflectance"] = reflectance;
    return out;
}

void bind_building(py::class_<Scene>& c) {
    // The raw pointer passes to pybind11, which owns the scene from then on. A null context is
    // refused by required before the constructor runs.
    c.def(py::init([](VulkanContext* context, std::string trace_shader) {
              return new Scene(required(context, "VulkanSceneManager"), std::move(trace_shader));
          }),
          py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    c.def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
          py::arg("material_id") = 0);
    // The lambda selects the add_instance overload that takes a position and one uniform scale;
    // add_instance_xform below uses the overload that takes a matrix.
    c.def(
        "add_instance",
        [](Scene& s, int mesh_id, float x, float y, float z, float scale) {
            return s.add_instance(mesh_id, x, y, z, scale);
        },
        py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("scale") = 1.0f);
    c.def(
        "add_instance_xform",
        [](Scene& s, int mesh_id, const FloatArrayC& transform) {
            // The size check and copy finish before the scene is called, so a transform of the
            // wrong length adds no instance.
            const std::array<float, 12> m = transform_of_any_shape(transform);
            return s.add_instance(mesh_id, m.data());
        },
        py::arg("mesh_id"), py::arg("transform"));
    c.def("add_instances_xform", &add_instances_xform, py::arg("mesh_id"), py::arg("transforms"));
    c.def(
        "update_instance_transform",
        [](Scene& s, int instance_id, const FloatArrayC& transform) {
            // Uses the same conversion as add_instance_xform, so a transform accepted when an
            // instance is added has an accepted shape when it is updated.
            const std::array<float, 12> m = transform_of_any_shape(transform);
            s.update_instance_transform(instance_id, m.data());
        },
        py::arg("instance_id"), py::arg("transform"));
    c.def("refit_ias", &Scene::refit_ias);
    // A second Python name for the same method; both names must stay bound to one function to
    // behave alike.
    c.def("refit_instances", &Scene::refit_ias);
    c.def("set_num_bands", &Scene::set_num_bands);
    // The default list is created once and shared between calls, which works because add_material
    // only reads it.
    c.def("add_material", &add_material, py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
    // The values are checked and flattened before the scene method is entered, so rejected
    // parameters leave the stored table alone.
    c.def(
        "upload_spectral_params",
        [](Scene& s, const FloatArrayC& parameters) { s.upload_spectral_params(spectral_values_of(parameters)); },
        py::arg("parameters"));
    c.def(
        "update_spectral_params",
        [](Scene& s, int offset, const FloatArrayC& parameters) {
            // The flattened length decides how many values are passed, whatever the array's shape:
            // a (2, 3) array supplies 6 values along with the offset.
            s.update_spectral_params(offset, spectral_values_of(parameters));
        },
        py::arg("offset"), py::arg("parameters"));
}

void bind_media(py::class_<Scene>& c) {
    // Uses the setter shared through OpticalMediaMethods, while the counts and ids below are read
    // from the scene's own methods.
    c.def("set_optical_turbid_media", &Media::set_optical_turbid_media, py::arg("leaf_area_density"),
          py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
          py::arg("material_medium_ids"));
    c.def("num_optical_turbid_media", &Scene::num_optical_turbid_media);
    c.def("material_medium_ids", &Scene::material_medium_ids);
    // The queries are instantiated with the same VulkanMedia accessor, so they read
    // s.optical_turbid_media directly.
    bind_optical_media_queries<Scene, VulkanMedia>(c);
    c.def("geometry_build_revision", &Scene::geometry_build_revision_value);
}

void bind_optical_description(py::class_<Scene>& c) {
    c.def(
        "set_emitter",
        [](Scene& s, int type, const FloatArray& direction, int spectral_offset) {
            // The direction is checked while the arguments are prepared, so a refused one leaves
            // the previous emitter in place. update_emitter_direction uses the same check and the
            // same name in its errors.
            s.set_emitter(EmitterType(type), checked_direction(direction, "emitter direction"), spectral_offset);
        },
        py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    c.def(
        "update_emitter_direction",
        [](Scene& s, const FloatArray& direction) {
            s.update_emitter_direction(checked_direction(direction, "emitter direction"));
        },
        py::arg("direction"));
    c.def("set_sensor", &set_sensor, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
          py::arg("ortho_h"), py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
          py::arg("terrain_following") = false);
    c.def("set_sky", &Scene::set_sky, py::arg("spectral_offset"));
    c.def("set_directional_sky", &Scene::set_directional_sky, py::arg("spectral_offset"));
    c.def(
        "set_hw_sky",
        [](Scene& s, int spectral_offset, float sun_x, float sun_y, float sun_z) {
            // The three floats are joined only for the check. The scene then receives them exactly
            // as given, not normalised.
            require_direction_or_zero(float3{sun_x, sun_y, sun_z}, "sun direction");
            s.set_hw_sky(spectral_offset, sun_x, sun_y, sun_z);
        },
        py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    c.def(
        "set_repetitive",
        [](Scene& s, int count, float scene_x_size, float scene_y_size) {
            // Each size is checked alone first, so an error can name the faulty argument; the tile
            // check then judges the count and both sizes together.
            require_bounded(scene_x_size, "scene_x_size");
            require_bounded(scene_y_size, "scene_y_size");
            backend::require_tile_repetitions(count, scene_x_size, scene_y_size, "count");
            s.set_repetitive(count, scene_x_size, scene_y_size);
        },
        py::arg("count"), py::arg("scene_x_size"), py::arg("scene_y_size"));
    // The shared setter body is instantiated for this scene class, and it receives the mode and
    // its wavelengths in one call.
    c.def("set_thermal_mode", &set_thermal_mode_guarded<Unguarded, Scene>, py::arg("enabled"),
          py::arg("wavelengths"));
    c.def("thermal_mode", &Scene::thermal_mode_enabled);
    // The lambda returns the vector by value and pybind11 turns it into a Python list, so editing
    // that list does not change the scene.
    c.def("band_wavelengths", [](const Scene& s) { return s.band_wavelengths; });
}

void bind_primitive_queries(py::class_<Scene>& c) {
    c.def("n_primitives", &Scene::n_primitives);
    // Counts and offsets are returned as lists of Python ints through int_list, unlike the
    // per-primitive values below, which go through flat_array.
    c.def("instance_triangle_counts", [](const Scene& s) { return int_list(s.instance_triangle_counts()); });
    c.def("get_instance_primitive_offsets", [](const Scene& s) { return int_list(s.instance_primitive_offsets()); });
    c.def("is_populate_primitive_soa", &Scene::is_populate_primitive_soa);
    c.def("set_populate_primitive_soa", &Scene::set_populate_primitive_soa);
    c.def("get_primitive_mat_ids", [](const Scene& s) { return flat_array(s.primitive_material_ids()); });
    c.def("get_primitive_areas", [](const Scene& s) { return flat_array(s.primitive_areas()); });
    // The normals are packed from the same scene query that primitive_geometry uses, so the two
    // agree as long as the scene is unchanged.
    c.def("get_primitive_normals", [](const Scene& s) { return primitive_normals_array(s.primitive_geometry()); });
    c.def("primitive_geometry", [](const Scene& s) { return primitive_geometry_dict(s.primitive_geometry()); });
}

void bind_emission_inputs(py::class_<Scene>& c) {
    // The shared setter is given the scene method, the value check, the name for errors and the
    // message for a wrong shape. Temperatures below follow the same pattern with their own range
    // check.
    c.def("set_primitive_emissivities",
          per_primitive_setter<Unguarded, py::value_error>(&Scene::set_primitive_emissivities,
                               backend::require_unit_interval_values, "emissivities", "emissivities must be 1D"),
          py::arg("emissivities"));
    c.def("get_primitive_emissivities", [](const Scene& s) { return flat_array(s.primitive_emissivities); });
    // The tuple has the argument order of set_repetitive: count, x size, y size.
    c.def("repetitive_config", [](const Scene& s) {
        return std::make_tuple(s.repetitive_count, s.scene_x_size, s.scene_y_size);
    });
    c.def("set_primitive_temperatures",
          per_primitive_setter<Unguarded, py::value_error>(&Scene::set_primitive_temperatures,
                               backend::require_temperature_values, "temperatures", "temperatures must be 1D"),
          py::arg("temperatures"));
    c.def("clear_primitive_temperatures", &Scene::clear_primitive_temperatures);
    c.def("get_primitive_temperatures", [](const Scene& s) { return flat_array(s.primitive_temperatures); });
    c.def("set_primitive_sif_spectra", spectra_setter<Unguarded>(&Scene::set_primitive_sif_spectra), py::arg("spectra"),
          py::arg("n_sif_bands"));
    c.def("clear_primitive_sif_spectra", &Scene::clear_primitive_sif_spectra);
    c.def(
        "set_instance_turbid_thermal_state",
        turbid_thermal_state_setter<Unguarded, Scene>(),
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
        py::arg("emissivity"));
    c.def("clear_instance_turbid_thermal_state", &Scene::clear_instance_turbid_thermal_state);
    c.def("set_instance_sif_spectra", spectra_setter<Unguarded>(&Scene::set_instance_sif_spectra), py::arg("spectra"),
          py::arg("n_sif_bands"));
    c.def("clear_instance_sif_spectra", &Scene::clear_instance_sif_spectra);
    bind_instance_sif_source_fields<Unguarded>(c);
    c.def("clear_instance_sif_source_fields", &Scene::clear_instance_sif_source_fields);
    c.def("set_sif_only_mode", &Scene::set_sif_only_mode, py::arg("enabled"));
    // Registered without an argument name, so Python must pass the height by position. The check
    // comes first, so a refused height keeps the old plane.
    c.def("set_measurement_plane", [](Scene& s, float height) {
        require_bounded(height, "height");
        s.set_measurement_plane(height);
    });
}

void bind_state_and_queries(py::class_<Scene>& c) {
    c.def("clear_for_reuse", &Scene::clear_for_reuse);
    c.def("build_reuse_geometry", &Scene::build_reuse_geometry);
    // Both reuse names run build_reuse_geometry, just as has_meshes and has_gpu_meshes below share
    // one method.
    c.def("build_reuse_gas", &Scene::build_reuse_geometry);
    c.def("build", &Scene::build);
    c.def("is_built", &Scene::is_built);
    c.def("has_meshes", &Scene::has_meshes);
    c.def("has_gpu_meshes", &Scene::has_meshes);
    c.def("num_instances", &Scene::num_instances);
    c.def("total_triangles", &Scene::total_triangles);
    c.def("max_height", &Scene::max_height);
    c.def("min_height", &Scene::min_height);
    // Returns ((min x, min y, min z), (max x, max y, max z)) as plain numbers copied at the time
    // of the call, so a later change to the scene does not alter a tuple already returned.
    c.def("aabb", [](const Scene& s) {
        return std::make_tuple(std::make_tuple(s.scene_min.x, s.scene_min.y, s.scene_min.z),
                               std::make_tuple(s.scene_max.x, s.scene_max.y, s.scene_max.z));
    });
    c.def("sensor_config", [](const Scene& s) { return sensor_config_dict(s.sensor); });
    // The small positive t_min keeps a ray that starts on a surface from hitting it at distance
    // zero, and the huge but finite t_max leaves the far end practically open.
    c.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
          py::arg("t_max") = 1e30f);
}

}  // namespace

void bind_vulkan_scene_class(py::module_& m) {
    // The class object is created once and passed by reference to each helper, so all of them add
    // methods to the same Python type. The order of the calls below is the registration order.
    py::class_<Scene> c(m, "VulkanSceneManager");
    bind_building(c);
    bind_media(c);
    bind_optical_description(c);
    bind_primitive_queries(c);
    bind_emission_inputs(c);
    bind_state_and_queries(c);
    // The GPU runs register after trace_closest, in this order: simulate_backward,
    // simulate_flux, simulate_forward_radiation, simulate_brf, run_energy_balance_gpu,
    // run_energy_balance_multiband_gpu, run_microwave_wavefront, run_turbid_leaf_rrt_gpu,
    // simulate_lidar.
    bind_vulkan_optical_runs(c);
    // Has to stay between the optical and lidar calls, because the energy balance, microwave and
    // leaf methods belong between simulate_brf and simulate_lidar in the order listed above.
    bind_vulkan_thermal_methods(c);
    bind_vulkan_lidar_run(c);
}

}  // namespace qaro::module
