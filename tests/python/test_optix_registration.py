"""OptiX classes as Python sees them: registration order, every SceneManager entry
with its argument names, defaults and docstrings, and the context's errors on a
machine without an NVIDIA driver (the scene bodies run in the C++ tests)."""
import re
import subprocess
import sys

import pytest

CONTEXT_ERRORS = re.compile(r"^(Failed to set CUDA device: .+|Failed to create CUDA stream"
                            r"|Failed to initialize OptiX \(code -?\d+\): .+"
                            r"|Failed to create OptiX device context: .+ \u2014 .+)$")

SCENE_ENTRIES = [
    ("__init__", ["arg0"]),
    ("add_mesh", ["vertices", "normals", "indices", "material_id=0"]),
    ("add_instance", ["mesh_id", "x=0", "y=0", "z=0", "scale=1.0"]),
    ("add_instance_xform", ["mesh_id", "xform"]),
    ("add_instances_xform", ["mesh_id", "xforms"]),
    ("update_instance_transform", ["id", "xform"]),
    ("refit_ias", []),
    ("refit_instances", []),
    ("set_num_bands", ["arg0"]),
    ("clear_for_reuse", []),
    ("build_reuse_gas", []),
    ("build_reuse_geometry", []),
    ("has_gpu_meshes", []),
    ("has_meshes", []),
    ("add_material", ["type", "offset", "scalar_params=[]"]),
    ("upload_spectral_params", ["arg0"]),
    ("update_spectral_params", ["arg0", "arg1"]),
    ("set_optical_turbid_media", ["leaf_area_density", "leaf_angle_types", "orientations",
                                  "leaf_characteristic_lengths", "material_medium_ids"]),
    ("num_optical_turbid_media", []),
    ("material_medium_ids", []),
    ("optical_turbid_medium", ["medium_id"]),
    ("sample_combined_free_path", ["active_medium_ids", "direction", "distance_sample", "selection_sample"]),
    ("conditional_hotspot_transmittance", ["medium_id", "optical_depth", "initial_medium_distance",
                                           "observation_distance", "source_direction", "observation_direction"]),
    ("geometry_build_revision", []),
    ("set_emitter", ["arg0", "arg1", "arg2"]),
    ("update_emitter_direction", ["arg0"]),
    ("set_sensor", ["type", "width", "height", "ortho_w", "ortho_h", "cam_xform", "fov=60.0", "projection_type=0",
                    "terrain_following=False"]),
    ("set_sky", ["spectral_offset"]),
    ("set_directional_sky", ["spectral_offset"]),
    ("set_hw_sky", ["spectral_offset", "sun_x", "sun_y", "sun_z"]),
    ("set_repetitive", ["num_repetitions", "scene_x_size", "scene_y_size"]),
    ("build", []),
    ("is_built", []),
    ("total_triangles", []),
    ("num_instances", []),
    ("max_height", []),
    ("min_height", []),
    ("aabb", []),
    ("set_measurement_plane", ["height"]),
    ("set_thermal_mode", ["enabled", "wavelengths"]),
    ("thermal_mode", []),
    ("band_wavelengths", []),
    ("num_emitters", []),
    ("set_populate_primitive_soa", ["enabled"]),
    ("is_populate_primitive_soa", []),
    ("n_primitives", []),
    ("get_instance_primitive_offsets", []),
    ("get_primitive_areas", []),
    ("get_primitive_normals", []),
    ("get_primitive_mat_ids", []),
    ("set_primitive_temperatures", ["temperatures"]),
    ("clear_primitive_temperatures", []),
    ("get_primitive_temperatures", []),
    ("set_primitive_emissivities", ["emissivities"]),
    ("clear_primitive_emissivities", []),
    ("set_instance_turbid_thermal_state", ["temperature_sunlit", "temperature_shaded", "sunlit_fraction",
                                           "emissivity"]),
    ("clear_instance_turbid_thermal_state", []),
    ("set_primitive_sif_spectra", ["spectra", "n_sif_bands"]),
    ("clear_primitive_sif_spectra", []),
    ("set_instance_sif_spectra", ["spectra", "n_sif_bands"]),
    ("clear_instance_sif_spectra", []),
    ("set_instance_sif_source_fields", ["spatial_spectra", "orientation_spectra", "joint_spectra",
                                        "direct_joint_spectra", "bounds_min", "bounds_max", "grid_dims",
                                        "n_sif_bands", "spatial_cell_stride", "orientation_theta_bins",
                                        "orientation_phi_bins"]),
    ("clear_instance_sif_source_fields", []),
    ("instance_triangle_counts", []),
    ("set_sif_only_mode", ["enabled"]),
]

SCENE_DOCSTRINGS = {
    "add_instances_xform": "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the "
                           "index of the FIRST added instance.",
    "set_populate_primitive_soa": "Enable per-primitive SoA + per-instance lookup tables for the next build(). "
                                  "Required by EB / SIF / RRT-based paths.",
    "is_populate_primitive_soa": "Whether the per-primitive SoA will be (or has been) populated on the next build "
                                 "(true if explicitly enabled or implied by thermal/SIF mode).",
    "n_primitives": "Total triangle count across all instances (after build).",
    "get_instance_primitive_offsets": "Return the primitive prefix sum for each backend instance.",
    "get_primitive_areas": "Return per-primitive areas (m\u00b2) as a numpy array.",
    "get_primitive_normals": "Return world-space per-primitive unit normals.",
    "get_primitive_mat_ids": "Return per-primitive material IDs as a numpy array (materialised on demand from "
                             "instance + mesh metadata).",
    "set_primitive_temperatures": "Upload per-primitive temperatures (K). Length must equal n_primitives(). "
                                  "Closesthit thermal mode reads these in preference to mat.params[2..4] when set.",
    "clear_primitive_temperatures": "Clear the per-primitive temperature override (kernel reverts to "
                                    "mat.params[2..4]).",
    "get_primitive_temperatures": "Return host-side per-primitive temperatures (mostly for testing).",
    "set_primitive_emissivities": "Upload per-primitive longwave emissivities. Length must equal n_primitives(). "
                                  "Used by the EB reverse-RT kernel for \u03b5 in the Lambertian emission term "
                                  "\u03b5 \u03c3 T\u2074 / \u03c0.",
    "clear_primitive_emissivities": "Clear the per-primitive emissivity override.",
    "set_instance_turbid_thermal_state": "Upload conditional TurbidBoundary thermal state by instance.",
    "set_primitive_sif_spectra": "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * "
                                 "n_primitives] SoA (band-major). After upload, the backward kernel emits SIF from "
                                 "each hit primitive.",
    "clear_primitive_sif_spectra": "Clear the per-primitive SIF emission spectra.",
    "set_instance_sif_spectra": "Upload per-instance TurbidBoundary SIF spectra in band-major layout "
                                "[n_sif_bands * num_instances].",
    "set_sif_only_mode": "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and "
                         "suppresses optical reflectance (BSDF/NEE/sky).",
}


def split_top_level(text):
    """Split a signature's parameter list at commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch == "["
        depth -= ch == "]"
        if ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parameters(fn, method=True):
    """'name' or 'name=default' for each parameter of pybind11's signature line."""
    line = fn.__doc__.split("\n")[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    out = []
    for p in split_top_level(inner)[1 if method else 0:]:
        name, _, rest = p.partition(": ")
        out.append(name + ("=" + rest.split(" = ", 1)[1] if " = " in rest else ""))
    return out


def docstring(fn):
    parts = fn.__doc__.split("\n\n", 1)
    return parts[1].strip() if len(parts) == 2 else None


def test_optix_entries_are_registered_in_order(q):
    names = list(vars(q))
    order = [names.index(n) for n in ("HAS_OPTIX", "OptiXContext", "SceneManager", "device_info",
                                      "make_ground_plane", "make_sphere", "make_cylinder", "HAS_EMBREE")]
    assert order == sorted(order)
    assert names.index("HAS_VULKAN") < names.index("HAS_OPTIX")
    assert q.HAS_OPTIX is True


def test_optix_context_entries(q):
    own = [n for n in vars(q.OptiXContext) if not n.startswith("_") or n == "__init__"]
    assert own == ["__init__", "device_name", "total_vram_mb", "free_vram_mb"]
    assert parameters(q.OptiXContext.__init__) == ["device_id=0"]
    assert parameters(q.device_info, method=False) == ["device_id=0"]


def test_scene_manager_entries_names_and_defaults(q):
    own = [n for n in vars(q.SceneManager) if not n.startswith("_") or n == "__init__"]
    assert own == [name for name, _ in SCENE_ENTRIES]
    for name, params in SCENE_ENTRIES:
        assert parameters(getattr(q.SceneManager, name)) == params, name
    assert "OptiXContext" in q.SceneManager.__init__.__doc__


@pytest.mark.parametrize("name", [name for name, _ in SCENE_ENTRIES if name != "__init__"])
def test_scene_manager_docstrings(q, name):
    assert docstring(getattr(q.SceneManager, name)) == SCENE_DOCSTRINGS.get(name)


@pytest.mark.parametrize("name, returns", [
    ("get_instance_primitive_offsets", "numpy.typing.NDArray[numpy.int32]"),
    ("get_primitive_mat_ids", "numpy.typing.NDArray[numpy.int32]"),
    ("get_primitive_areas", "numpy.typing.NDArray[numpy.float32]"),
    ("instance_triangle_counts", "list[int]"),
    ("material_medium_ids", "list[int]"),
    ("band_wavelengths", "list[float]"),
    ("aabb", "tuple[tuple[float, float, float], tuple[float, float, float]]"),
])
def test_scene_manager_return_types(q, name, returns):
    assert getattr(q.SceneManager, name).__doc__.split("\n")[0].endswith("-> " + returns)


def test_scene_manager_has_no_cpu_only_entries(q):
    for name in ("get_primitive_emissivities", "primitive_geometry", "repetitive_config", "sensor_config",
                 "trace_closest"):
        assert not hasattr(q.SceneManager, name)


def context_or_error(q, *args, **kwargs):
    try:
        return q.OptiXContext(*args, **kwargs), None
    except RuntimeError as e:
        return None, str(e)


def test_context_construction_reports_the_missing_device(q):
    context, error = context_or_error(q)
    if context is None:
        assert CONTEXT_ERRORS.match(error), error
        assert context_or_error(q, device_id=0)[1] == error
        with pytest.raises(RuntimeError) as info:
            q.device_info()
        assert str(info.value) == error
    else:  # a machine with an NVIDIA driver
        info = q.device_info(0)
        assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
        assert info["total_vram_mb"] == context.total_vram_mb()


@pytest.mark.parametrize("call", [
    lambda q: q.OptiXContext(0.0),
    lambda q: q.device_info(0.5),
    lambda q: q.SceneManager(q.EmbreeSceneManager()),
    lambda q: q.SceneManager(context=None),
])
def test_argument_kinds_are_refused(q, call):
    with pytest.raises(TypeError):
        call(q)


def test_scene_manager_needs_a_context(q):
    with pytest.raises(RuntimeError, match="^SceneManager needs an OptiXContext, not None$"):
        q.SceneManager(None)


def test_fresh_interpreter_imports_and_refuses_the_context():
    code = ("from qaro3d import qaro_gpu as q\n"
            "try:\n    q.OptiXContext()\n    print('opened')\n"
            "except RuntimeError as e:\n    print('RuntimeError', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
    assert out == "opened" or CONTEXT_ERRORS.match(out.removeprefix("RuntimeError ")), out
