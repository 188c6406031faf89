// Python class EmbreeSceneManager: every method in registration order. Methods
// that change the scene hold its lock exclusively; trace_closest holds it shared
// and runs without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "embree/embree_scene_manager.hpp"
#include "module/embree_bindings.hpp"
#include "module/optical_media_bindings.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_query_packing.hpp"
#include "module/scene_access_lock.hpp"
#include "module/scene_array_args.hpp"
#include "module/scene_setters.hpp"

namespace qaro::module {
namespace {

using backend::PrimitiveGeometry;
using embree::EmbreeSceneManager;
using backend::require_bounded;
using backend::require_bounded_values;

// Accessor that OpticalMediaMethods is instantiated with, so that the shared code can reach this
// scene type's media without knowing the field. It returns a reference to the scene's own vector,
// not a copy, so the result is valid only while the scene lives and its media stay unchanged.
struct EmbreeMedia {
    const std::vector<OpticalTurbidMediumData>& operator()(const EmbreeSceneManager& s) const {
        return s.optical_media;
    }
};
using Media = OpticalMediaMethods<EmbreeSceneManager, EmbreeMedia>;

// Wraps a member that changes the scene so that it runs under the exclusive lock.
template <typename R, typename... A>
auto changing(R (EmbreeSceneManager::*member)(A...)) {
    // The returned lambda has the member's own argument and result types, which lets pybind11
    // derive the Python signature from it. The explicit R keeps a reference result from decaying
    // to a value, and forwarding moves by-value arguments instead of copying them again.
    return [member](EmbreeSceneManager& s, A... args) -> R {
        SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
        return (s.*member)(std::forward<A>(args)...);
    };
}

int add_mesh(EmbreeSceneManager& s, const FloatArray& vertices, const FloatArray& normals, const IndicesArg& indices,
             int material_id) {
    // Shapes are checked before rows_of_three reads the buffers in threes; a flat array of 9
    // values is refused, a (3, 3) one accepted.
    if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices.array, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    // The copies are made before the lock is taken, so other users of the scene wait only for the
    // insertion itself and not for the conversion.
    std::vector<float3> v = rows_of_three<float3>(vertices), n = rows_of_three<float3>(normals);
    std::vector<int3> t = rows_of_three<int3>(indices.array);
    SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
    return s.add_mesh(v, n, t, material_id);
}

int add_instances_xform(EmbreeSceneManager& s, int mesh_id, const FloatArrayC& xforms) {
    // A bad shape raises RuntimeError in Python here, where add_mesh raises ValueError, so callers
    // that catch one type do not catch the other.
    if (!is_rows_of(xforms, 12)) throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
    // The row pointer goes to the scene without a copy in this function: 5 rows mean a count of 5
    // and 60 floats. The xforms argument keeps the buffer alive during the call.
    return s.add_instances_xform(mesh_id, xforms.data(), static_cast<size_t>(xforms.shape(0)));
}

// Every list entry is converted before the material exists, so a bad entry adds nothing.
int add_material(EmbreeSceneManager& s, int type, int offset, const py::list& scalar_params) {
    const MaterialScalars params = material_scalars(scalar_params);
    SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
    // The new id indexes materials directly. Creating the material and filling its parameters
    // share one lock, so no reader holding the lock finds a material whose parameters are still
    // missing.
    const int id = s.add_material(MaterialType(type), offset);
    // Only the first count entries are written; later ones keep what add_material left there.
    // count must not exceed the length of params.
    std::copy(params.values.begin(), params.values.begin() + params.count, s.materials[id].params);
    return id;
}

// The record is checked and built before the lock, so rejected arguments leave the scene as it
// was. terrain_following lives on the scene, not in the record, and is set under the same lock so
// that a reader sees both change together.
void set_sensor(EmbreeSceneManager& s, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& cam_xform, float fov, int projection_type, bool terrain_following) {
    const SensorData record =
        checked_sensor_record(type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type);
    SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
    s.set_sensor(record);
    s.terrain_following = terrain_following;
}

// Works in three stages: Python arrays become rays, the rays are traced without the interpreter
// lock, and the hits become a dict. The first and last stage touch Python objects and must stay
// outside the inner block.
py::dict trace_closest(const EmbreeSceneManager& s, const FloatArrayC& origins, const FloatArrayC& directions,
                       float t_min, float t_max) {
    const std::vector<backend::Ray> rays = query_rays(origins, directions, t_min, t_max);
    std::vector<backend::RayHit> hits;
    {
        // The order matters: waiting for the scene with the interpreter lock released cannot block
        // a thread that holds the scene and needs the interpreter. On leaving the block, locals
        // are destroyed in reverse, so the scene is given up before the interpreter lock is taken
        // back.
        py::gil_scoped_release release;
        SceneAccessLock lock(s.access_mutex(), SceneAccess::read, false);
        hits = s.trace_closest(rays);
    }
    return hit_arrays_dict(hits);
}

void bind_building(py::class_<EmbreeSceneManager>& c) {
    c.def(py::init<>());
    c.def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
          py::arg("material_id") = 0);
    c.def(
        "add_instance",
        [](EmbreeSceneManager& s, int mesh_id, float x, float y, float z, float scale) {
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            return s.add_instance(mesh_id, x, y, z, scale);
        },
        py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0, py::arg("z") = 0, py::arg("scale") = 1.0f);
    c.def(
        "add_instance_xform",
        [](EmbreeSceneManager& s, int mesh_id, const FloatArray& xform) {
            // transform_of runs before the lock. The call below picks the overload of add_instance
            // that takes a pointer to 12 floats, not the position and scale form used above.
            const std::array<float, 12> m = transform_of(xform);
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            return s.add_instance(mesh_id, m.data());
        },
        py::arg("mesh_id"), py::arg("xform"));
    c.def("add_instances_xform", &add_instances_xform, py::arg("mesh_id"), py::arg("xforms"),
          kAddInstancesXformDoc);
    c.def(
        "update_instance_transform",
        [](EmbreeSceneManager& s, int id, const FloatArray& xform) {
            const std::array<float, 12> m = transform_of(xform);
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            s.update_instance_transform(id, m.data());
        },
        py::arg("id"), py::arg("xform"));
    // Two Python names for one member, here and on the next line: a change in its behaviour
    // reaches callers of either.
    c.def("refit_ias", changing(&EmbreeSceneManager::refit_ias));
    c.def("refit_instances", changing(&EmbreeSceneManager::refit_ias));
    c.def("set_num_bands", changing(&EmbreeSceneManager::set_num_bands));
    // The default list is created once at registration and shared by every call that omits it, so
    // add_material must only read it.
    c.def("add_material", &add_material, py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
    // Registered without py::arg, so Python callers have to pass the table by position. It is
    // checked and held in a vector before the lock.
    c.def("upload_spectral_params", [](EmbreeSceneManager& s, const FloatArray& values) {
        const std::vector<float> table = checked_spectral_values(values);
        SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
        s.upload_spectral_params(table);
    });
}

void bind_media(py::class_<EmbreeSceneManager>& c) {
    c.def(
        "set_optical_turbid_media",
        [](EmbreeSceneManager& s, const FloatArrayC& lad, const Int32ArrayArg<kLeafAngleTypesName>& types,
           const Int32ArrayArg<kOrientationsName>& orientations, const FloatArrayC& lengths,
           const Int32ArrayArg<kMaterialMediumIdsName>& ids) {
            // This one locks before the arrays are looked at, because a single helper both takes
            // the raw arrays and receives the scene to change.
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            Media::set_optical_turbid_media(s, lad, types, orientations, lengths, ids);
        },
        py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
        py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
    c.def("num_optical_turbid_media", &EmbreeSceneManager::num_optical_turbid_media);
    c.def("material_medium_ids", &EmbreeSceneManager::material_medium_ids);
    c.def("optical_turbid_medium", &Media::optical_turbid_medium, py::arg("medium_id"));
    c.def("sample_combined_free_path", &Media::sample_combined_free_path, py::arg("active_medium_ids"),
          py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
    c.def("conditional_hotspot_transmittance", &Media::conditional_hotspot_transmittance, py::arg("medium_id"),
          py::arg("optical_depth"), py::arg("initial_medium_distance"), py::arg("observation_distance"),
          py::arg("source_direction"), py::arg("observation_direction"));
    c.def("geometry_build_revision", &EmbreeSceneManager::geometry_build_revision);
}

void bind_optical_description(py::class_<EmbreeSceneManager>& c) {
    c.def("set_emitter", [](EmbreeSceneManager& s, int type, const FloatArray& direction, int spectral_offset) {
        // The direction passes its check before the lock is taken, so a rejected one leaves the
        // current emitter in place.
        const float3 d = checked_direction(direction, "emitter direction");
        SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
        s.set_emitter(EmitterType(type), d, spectral_offset);
    });
    // Changes the direction alone: emitter type and spectral offset are not arguments here, so a
    // moving sun needs no repeat of them.
    c.def("update_emitter_direction", [](EmbreeSceneManager& s, const FloatArray& direction) {
        const float3 d = checked_direction(direction, "emitter direction");
        SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
        s.update_emitter_direction(d);
    });
    c.def("set_sensor", &set_sensor, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
          py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
          py::arg("terrain_following") = false);
    c.def("set_sky", changing(&EmbreeSceneManager::set_sky), py::arg("spectral_offset"));
    c.def("set_directional_sky", changing(&EmbreeSceneManager::set_directional_sky), py::arg("spectral_offset"));
    c.def(
        "set_hw_sky",
        [](EmbreeSceneManager& s, int spectral_offset, float sun_x, float sun_y, float sun_z) {
            const float3 sun{sun_x, sun_y, sun_z};
            backend::require_direction_or_zero(sun, "sun direction");
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            s.set_hw_sky(spectral_offset, sun);
        },
        py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    // The lock type is a template argument, so the locking belongs to the shared helper and the
    // function is not wrapped in changing, which would add a second lock on the same scene.
    c.def("set_thermal_mode", &set_thermal_mode_guarded<SceneWriteLock, EmbreeSceneManager>, py::arg("enabled"),
          py::arg("wavelengths"));
    c.def("thermal_mode", &EmbreeSceneManager::thermal_mode);
    c.def("band_wavelengths", &EmbreeSceneManager::band_wavelengths);
    c.def(
        "set_repetitive",
        [](EmbreeSceneManager& s, int num_repetitions, float scene_x_size, float scene_y_size) {
            // Each size is checked alone first, then together with the repetition count. All three
            // checks precede the lock, so a refused value leaves the old tiling in place.
            require_bounded(scene_x_size, "scene_x_size");
            require_bounded(scene_y_size, "scene_y_size");
            backend::require_tile_repetitions(num_repetitions, scene_x_size, scene_y_size, "num_repetitions");
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            s.set_repetitive(num_repetitions, scene_x_size, scene_y_size);
        },
        py::arg("num_repetitions"), py::arg("scene_x_size"), py::arg("scene_y_size"));
}

void bind_state_and_counts(py::class_<EmbreeSceneManager>& c) {
    c.def("build", changing(&EmbreeSceneManager::build));
    c.def("is_built", &EmbreeSceneManager::is_built);
    // Both names answer from has_meshes, so has_gpu_meshes says nothing about a GPU on this
    // backend.
    c.def("has_gpu_meshes", &EmbreeSceneManager::has_meshes);
    c.def("has_meshes", &EmbreeSceneManager::has_meshes);
    c.def("clear_for_reuse", changing(&EmbreeSceneManager::clear_for_reuse));
    c.def("build_reuse_gas", changing(&EmbreeSceneManager::build_reuse_gas));
    c.def("build_reuse_geometry", changing(&EmbreeSceneManager::build_reuse_gas));
    c.def("total_triangles", &EmbreeSceneManager::total_triangles);
    c.def("num_instances", &EmbreeSceneManager::num_instances);
    c.def("max_height", &EmbreeSceneManager::max_height);
    c.def("min_height", &EmbreeSceneManager::min_height);
    // Returns two corners, low then high, with the height as third coordinate: a scene from the
    // origin, 10 by 20 wide and 5 high, gives ((0, 0, 0), (10, 20, 5)).
    c.def("aabb", [](const EmbreeSceneManager& s) {
        return std::make_tuple(std::make_tuple(s.min_x, s.min_y, s.min_height_),
                               std::make_tuple(s.max_x, s.max_y, s.max_height_));
    });
    c.def(
        "set_measurement_plane",
        [](EmbreeSceneManager& s, float height) {
            require_bounded(height, "height");
            SceneAccessLock lock(s.access_mutex(), SceneAccess::write);
            s.set_measurement_plane(height);
        },
        py::arg("height"));
    c.def("n_primitives", &EmbreeSceneManager::n_primitives);
    c.def("is_populate_primitive_soa", &EmbreeSceneManager::is_populate_primitive_soa);
    c.def("set_populate_primitive_soa", &EmbreeSceneManager::set_populate_primitive_soa);
}

void bind_primitive_queries(py::class_<EmbreeSceneManager>& c) {
    c.def("get_primitive_mat_ids", [](const EmbreeSceneManager& s) { return flat_array(s.primitive_material_ids()); });
    c.def("get_primitive_areas", [](const EmbreeSceneManager& s) { return flat_array(s.primitive_areas()); });
    // Normals and the geometry dict below both start from primitive_geometry, so the two describe
    // the same primitives.
    c.def("get_primitive_normals",
          [](const EmbreeSceneManager& s) { return primitive_normals_array(s.primitive_geometry()); });
    c.def("primitive_geometry",
          [](const EmbreeSceneManager& s) { return primitive_geometry_dict(s.primitive_geometry()); });
    c.def("instance_triangle_counts", &EmbreeSceneManager::instance_triangle_counts);
    c.def("get_instance_primitive_offsets", &EmbreeSceneManager::instance_primitive_offsets);
}

void bind_emission_inputs(py::class_<EmbreeSceneManager>& c) {
    // The helper builds the whole setter from the member, a value check, the argument's name and
    // the text for a wrong rank. The template arguments choose the lock and the exception type.
    // The temperature setter below is made the same way with its own value check.
    c.def("set_primitive_emissivities",
          per_primitive_setter<SceneWriteLock, py::value_error>(&EmbreeSceneManager::set_primitive_emissivities,
                               backend::require_unit_interval_values, "emissivities", "emissivities must be 1D"),
          py::arg("emissivities"));
    c.def("get_primitive_emissivities",
          [](const EmbreeSceneManager& s) { return flat_array(s.primitive_emissivities); });
    c.def("set_primitive_temperatures",
          per_primitive_setter<SceneWriteLock, py::value_error>(&EmbreeSceneManager::set_primitive_temperatures,
                               backend::require_temperature_values, "temperatures", "temperatures must be 1D"),
          py::arg("temperatures"));
    c.def("clear_primitive_temperatures", changing(&EmbreeSceneManager::clear_primitive_temperatures));
    c.def("get_primitive_temperatures",
          [](const EmbreeSceneManager& s) { return flat_array(s.primitive_temperatures); });
    c.def("set_primitive_sif_spectra", spectra_setter<SceneWriteLock>(&EmbreeSceneManager::set_primitive_sif_spectra),
          py::arg("spectra"), py::arg("n_sif_bands"));
    c.def("clear_primitive_sif_spectra", changing(&EmbreeSceneManager::clear_primitive_sif_spectra));
    c.def(
        "set_instance_turbid_thermal_state",
        turbid_thermal_state_setter<SceneWriteLock, EmbreeSceneManager>(),
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
        py::arg("emissivity"));
    c.def("clear_instance_turbid_thermal_state", changing(&EmbreeSceneManager::clear_instance_turbid_thermal_state));
    c.def("set_instance_sif_spectra", spectra_setter<SceneWriteLock>(&EmbreeSceneManager::set_instance_sif_spectra),
          py::arg("spectra"), py::arg("n_sif_bands"));
    c.def("clear_instance_sif_spectra", changing(&EmbreeSceneManager::clear_instance_sif_spectra));
    bind_instance_sif_source_fields<SceneWriteLock>(c);
    c.def("clear_instance_sif_source_fields", changing(&EmbreeSceneManager::clear_instance_sif_source_fields));
    c.def("set_sif_only_mode", changing(&EmbreeSceneManager::set_sif_only_mode), py::arg("enabled"));
}

void bind_configuration_and_queries(py::class_<EmbreeSceneManager>& c) {
    // The tuple has the order in which set_repetitive takes its arguments, so it can be passed
    // back unchanged.
    c.def("repetitive_config", [](const EmbreeSceneManager& s) {
        return std::make_tuple(s.repetitions, s.scene_x_size, s.scene_y_size);
    });
    c.def("sensor_config", [](const EmbreeSceneManager& s) { return sensor_config_dict(s.sensor); });
    // The lower default of 1e-4 keeps a ray that starts on a surface from reporting that surface
    // at distance zero; 1e30 is well inside float range and acts as no limit for ordinary scenes.
    c.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
          py::arg("t_max") = 1e30f);
}

}  // namespace

// The class is registered first and each helper adds methods to that one object. pybind11 must
// know the class before any bound function that takes a scene is called from Python.
void bind_embree_scene_class(py::module_& m) {
    py::class_<EmbreeSceneManager> c(m, "EmbreeSceneManager");
    bind_building(c);
    bind_media(c);
    bind_optical_description(c);
    bind_state_and_counts(c);
    bind_primitive_queries(c);
    bind_emission_inputs(c);
    bind_configuration_and_queries(c);
}

}  // namespace qaro::module
