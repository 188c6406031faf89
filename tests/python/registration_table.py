"""The Python surface of qaro_gpu as it is meant to be: every module attribute,
class, method and function in registration order, with parameter names,
defaults, docstrings and result kinds. test_registration_table.py compares the
module with this table; nothing here is read from the module.

Parameters are written "name" or "name=default". An entry whose parameters are
arg0, arg1, ... has no names and is positional only. Float defaults are 32-bit
constants, so "1e-4" reads as float(np.float32(1e-4)); a default without a dot
or exponent stays an int. EMPTY_F32 and EMPTY_I32 are empty numpy arrays.

Result kinds: None, int, float, bool, str, list, tuple, array (a numpy array),
dict, and envelope: a dict {"payload": ..., "_execution": ...}.

An entry's `arrays` names the parameters that are numpy arrays of one element
type ("f32", "i32" or "u32"): any array-like converts to it, and the signature
line says so. Entries without `arrays` leave their parameter types unchecked.

Names listed in NOT_BUILT_YET are part of the table but not registered yet;
the test requires them to be absent. A branch that registers one of them deletes
its line there, and the table then checks it like every other entry.
"""
import re
from dataclasses import dataclass, field

EMPTY_F32 = "EMPTY_F32"
EMPTY_I32 = "EMPTY_I32"


@dataclass(frozen=True)
class Entry:
    """A function or method: its parameters after `self`, result kind, docstring."""
    name: str
    params: str
    result: str
    doc: object = None  # None, a str, or a tuple of lines (str, or re.Pattern for a line described, not quoted)
    arrays: tuple = ()  # (element type, "name, name, ...") pairs


@dataclass(frozen=True)
class Attr:
    name: str
    value: object


@dataclass(frozen=True)
class Class:
    name: str
    entries: tuple = field(default_factory=tuple)


# Registered by the Vulkan Turbid and OptiX Turbid work; each line goes when its
# function is registered.
NOT_BUILT_YET = {
}

BACKENDS = ("embree", "optix", "vulkan")


def positional(n):
    return ", ".join(f"arg{i}" for i in range(n))


def turbid_domain_functions(suffix):
    gpu = suffix != "embree"
    sampler = "context, scene, artifact, " if gpu else "scene, "
    return [
        Entry(f"_preflight_turbid_sampling_{suffix}", "scene, config", "int"),
        Entry(f"_set_turbid_commit_failure_{suffix}", positional(2), "None"),
        Entry(f"_debug_turbid_residency_{suffix}", positional(1), "dict"),
        Entry(f"_build_turbid_domains_{suffix}", sampler + "descriptions, scene_relations=None", "list"),
        Entry(f"_build_turbid_domain_{suffix}", sampler + "request, config", "dict"),
        Entry(f"_extend_turbid_samples_{suffix}", sampler + "domain_id, config", "dict"),
        Entry(f"_turbid_domain_revisions_{suffix}", positional(2), "dict"),
        Entry(f"_debug_turbid_domain_samples_{suffix}", positional(2), "dict"),
        Entry(f"_debug_turbid_scene_relations_{suffix}", positional(1), "dict"),
    ]


def turbid_state_functions(suffix):
    return [
        Entry(f"_build_turbid_state_{suffix}", positional(3), "dict"),
        Entry(f"_aggregate_turbid_state_{suffix}", positional(5), "dict"),
        Entry(f"_debug_turbid_state_residency_{suffix}", positional(1), "dict"),
        Entry(f"_test_turbid_weighted_reduction_{suffix}", positional(3), "dict"),
    ]


def turbid_field_functions(suffix):
    return [
        Entry(f"_build_turbid_field_{suffix}", positional(4), "dict"),
        Entry(f"_lookup_turbid_field_{suffix}", "manager, token, positions, normals, kind, owner_ids=None, "
                                                "medium_ids=None, resolved_alias_medium_ids=None", "dict"),
        Entry(f"_debug_turbid_field_{suffix}", positional(2), "dict"),
        Entry(f"_debug_turbid_field_residency_{suffix}", positional(1), "dict"),
        Entry(f"_build_turbid_thermal_source_{suffix}", positional(5), "dict"),
        Entry(f"_build_turbid_sif_source_{suffix}", positional(7), "dict"),
    ]


def turbid_process_functions(suffix):
    executor = positional(4 if suffix == "optix" else 3)  # OptiX: the simulator before the scene
    return [
        Entry(f"_test_passive_source_contract_{suffix}", positional(5), "dict"),
        Entry(f"_execute_turbid_radiation_field_{suffix}", executor, "dict"),
        Entry(f"_execute_turbid_static_physiology_{suffix}", executor, "dict"),
        Entry(f"_execute_turbid_energy_balance_{suffix}", executor, "dict"),
    ]


def joint_functions():
    return [Entry(f"_execute_joint_thermo_physiology_{s}", positional(3 if s == "optix" else 2), "dict")
            for s in BACKENDS]


def process_functions(suffix, first):
    """The six request-dictionary processes of a backend; OptiX takes the
    simulator first and, for the two coupled ones, the scene after it."""
    coupled = f"{first}, scene, request" if first == "simulator" else f"{first}, request"
    plain = f"{first}, request"
    return [
        Entry(f"solve_physiology_{suffix}", plain, "envelope"),
        Entry(f"execute_photosynthesis_process_static_{suffix}", plain, "envelope"),
        Entry(f"execute_photosynthesis_process_dynamic_{suffix}", coupled, "envelope"),
        Entry(f"execute_energy_balance_process_{suffix}", coupled, "envelope"),
        Entry(f"finalize_sif_process_{suffix}", plain, "envelope"),
        Entry(f"assemble_sif_source_{suffix}", plain, "envelope"),
    ]


LIDAR = ("pulse_origins, pulse_directions, num_pulses, beam_half_angle_rad=0.0005, beam_samples_per_dim=10, "
         "pulse_energy=1.0, sensor_area=0.1, range_resolution=0.15, min_range=0.0, max_range=100.0, "
         "num_wavelengths=1, pulse_fwhm_ns=4.0, peak_threshold=1e-8, max_returns_per_pulse=5, direct_mode=False")
OPTICAL_MEDIA = [
    Entry("set_optical_turbid_media", "leaf_area_density, leaf_angle_types, orientations, "
                                      "leaf_characteristic_lengths, material_medium_ids", "None"),
    Entry("num_optical_turbid_media", "", "int"),
    Entry("material_medium_ids", "", "list"),
    Entry("optical_turbid_medium", "medium_id", "dict"),
    Entry("sample_combined_free_path", "active_medium_ids, direction, distance_sample, selection_sample", "dict"),
    Entry("conditional_hotspot_transmittance", "medium_id, optical_depth, initial_medium_distance, "
                                               "observation_distance, source_direction, observation_direction",
          "float"),
    Entry("geometry_build_revision", "", "int"),
]
SIF_SOURCE_FIELDS = ("spatial_spectra, orientation_spectra, joint_spectra, direct_joint_spectra, bounds_min, "
                     "bounds_max, grid_dims, n_sif_bands, spatial_cell_stride, orientation_theta_bins, "
                     "orientation_phi_bins")
TURBID_THERMAL_STATE = "temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity"
LEAF_RRT_SAMPLES = ("positions, normals, medium_ids, instance_ids, active_medium_offsets, active_medium_ids, "
                    "active_instance_ids, n_bands, rays_per_sample=64, max_depth=8")
LEAF_RRT_REQUIRED = (LEAF_RRT_SAMPLES + ", sun_irradiance, sky_diffuse_radiance, sky_directional_table=None, "
                     "medium_reflectance, medium_back_reflectance, medium_transmittance, thermal_mode=False, "
                     "instance_lw_radiance, instance_emissivity, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0")
LEAF_RRT_ARRAYS = (("f32", "positions, normals, sun_irradiance, sky_diffuse_radiance, medium_reflectance, "
                            "medium_back_reflectance, medium_transmittance, instance_lw_radiance, instance_emissivity"),
                   ("i32", "medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids"))
LEAF_RRT_DEFAULTED = (LEAF_RRT_SAMPLES + ", sun_irradiance=EMPTY_F32, sky_diffuse_radiance=EMPTY_F32, "
                      "sky_directional_table=None, medium_reflectance=EMPTY_F32, "
                      "medium_back_reflectance=EMPTY_F32, medium_transmittance=EMPTY_F32, thermal_mode=False, "
                      "instance_lw_radiance=EMPTY_F32, instance_emissivity=EMPTY_F32, sun_dir_x=0.0, "
                      "sun_dir_y=0.0, sun_dir_z=1.0")
SPLIT_OPTICS = "sw_reflectance=None, sw_back_reflectance=None, sw_transmittance=None"
SENSOR = "type, width, height, ortho_w, ortho_h, {}, fov=60.0, projection_type=0, terrain_following=False"
# The first entries of the OptiX and CPU scenes.
MESHES_AND_INSTANCES = (
    Entry("add_mesh", "vertices, normals, indices, material_id=0", "int"),
    Entry("add_instance", "mesh_id, x=0, y=0, z=0, scale=1.0", "int"),
    Entry("add_instance_xform", "mesh_id, xform", "int"),
    Entry("add_instances_xform", "mesh_id, xforms", "int",
          "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
          "FIRST added instance."),
    Entry("update_instance_transform", "id, xform", "None"),
    Entry("refit_ias", "", "None"),
    Entry("refit_instances", "", "None"),
    Entry("set_num_bands", "arg0", "None"),
)
# The per-primitive and per-instance thermal and SIF entries of the Vulkan and CPU scenes.
THERMAL_AND_SIF_STATE = (
    Entry("set_primitive_temperatures", "temperatures", "None"),
    Entry("clear_primitive_temperatures", "", "None"),
    Entry("get_primitive_temperatures", "", "array"),
    Entry("set_primitive_sif_spectra", "spectra, n_sif_bands", "None"),
    Entry("clear_primitive_sif_spectra", "", "None"),
    Entry("set_instance_turbid_thermal_state", TURBID_THERMAL_STATE, "None"),
    Entry("clear_instance_turbid_thermal_state", "", "None"),
    Entry("set_instance_sif_spectra", "spectra, n_sif_bands", "None"),
    Entry("clear_instance_sif_spectra", "", "None"),
    Entry("set_instance_sif_source_fields", SIF_SOURCE_FIELDS, "None"),
    Entry("clear_instance_sif_source_fields", "", "None"),
    Entry("set_sif_only_mode", "enabled", "None"),
)
CAMERA = "spp=16, max_depth=16, progress=None, outputs=('radiance',), max_output_order=0"
FLUX = ("nx, ny, num_photons, num_bands, prob_sun=1.0, max_bounces=0, max_depth=16, rr_depth=3, decompose=False, "
        "progress=None")

VULKAN_CONTEXT = Class("VulkanContext", (
    Entry("__init__", "device=0", "None"),
    Entry("device_name", "", "str"),
    Entry("device_index", "", "int"),
    Entry("physical_device_index", "", "int"),
    Entry("total_vram_mb", "", "int"),
    Entry("api_version", "", "int"),
    Entry("queue_family_index", "", "int"),
))

VULKAN_SCENE = Class("VulkanSceneManager", (
    Entry("__init__", "context, trace_shader", "None"),
    Entry("add_mesh", "vertices, normals, indices, material_id=0", "int"),
    Entry("add_instance", "mesh_id, x, y, z, scale=1.0", "int"),
    Entry("add_instance_xform", "mesh_id, transform", "int"),
    Entry("add_instances_xform", "mesh_id, transforms", "int"),
    Entry("update_instance_transform", "instance_id, transform", "None"),
    Entry("refit_ias", "", "None"),
    Entry("refit_instances", "", "None"),
    Entry("set_num_bands", "arg0", "None"),
    Entry("add_material", "type, offset, scalar_params=[]", "int"),
    Entry("upload_spectral_params", "parameters", "None"),
    Entry("update_spectral_params", "offset, parameters", "None"),
    *OPTICAL_MEDIA,
    Entry("set_emitter", "type, direction, spectral_offset", "None"),
    Entry("update_emitter_direction", "direction", "None"),
    Entry("set_sensor", SENSOR.format("camera_transform"), "None"),
    Entry("set_sky", "spectral_offset", "None"),
    Entry("set_directional_sky", "spectral_offset", "None"),
    Entry("set_hw_sky", "spectral_offset, sun_x, sun_y, sun_z", "None"),
    Entry("set_repetitive", "count, scene_x_size, scene_y_size", "None"),
    Entry("set_thermal_mode", "enabled, wavelengths", "None"),
    Entry("thermal_mode", "", "bool"),
    Entry("band_wavelengths", "", "list"),
    Entry("n_primitives", "", "int"),
    Entry("instance_triangle_counts", "", "list"),
    Entry("get_instance_primitive_offsets", "", "list"),
    Entry("is_populate_primitive_soa", "", "bool"),
    Entry("set_populate_primitive_soa", "arg0", "None"),
    Entry("get_primitive_mat_ids", "", "array"),
    Entry("get_primitive_areas", "", "array"),
    Entry("get_primitive_normals", "", "array"),
    Entry("primitive_geometry", "", "dict"),
    Entry("set_primitive_emissivities", "emissivities", "None"),
    Entry("get_primitive_emissivities", "", "array"),
    Entry("repetitive_config", "", "tuple"),
    *THERMAL_AND_SIF_STATE,
    Entry("set_measurement_plane", "arg0", "None"),
    Entry("clear_for_reuse", "", "None"),
    Entry("build_reuse_geometry", "", "None"),
    Entry("build_reuse_gas", "", "None"),
    Entry("build", "", "None"),
    Entry("is_built", "", "bool"),
    Entry("has_meshes", "", "bool"),
    Entry("has_gpu_meshes", "", "bool"),
    Entry("num_instances", "", "int"),
    Entry("total_triangles", "", "int"),
    Entry("max_height", "", "float"),
    Entry("min_height", "", "float"),
    Entry("aabb", "", "tuple"),
    Entry("sensor_config", "", "dict"),
    Entry("trace_closest", "origins, directions, t_min=1e-4, t_max=1e30", "dict"),
    Entry("simulate_backward", "spp=16, max_depth=16, outputs=('radiance',), max_output_order=0", "dict"),
    Entry("simulate_flux", FLUX, "dict"),
    Entry("simulate_forward_radiation", "nx, ny, layer_heights, num_photons, num_bands, per_leaf=False, "
                                        "prob_sun=1.0, max_depth=16, rr_depth=3, terrain_instance_id=-1, "
                                        "decompose=False, progress=None", "dict"),
    Entry("simulate_brf", "directions, num_photons, max_depth=16, progress=None", "dict"),
    Entry("run_energy_balance_gpu", "band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance, "
                                    "sun_dir_x, sun_dir_y, sun_dir_z, two_sided, sw_albedos=EMPTY_F32", "tuple",
          arrays=(("f32", "sw_albedos"),)),
    Entry("run_energy_balance_multiband_gpu", "n_bands, n_samples, sun_irradiance, sky_diffuse_radiance, sun_dir_x, "
                                              "sun_dir_y, sun_dir_z, two_sided, sw_albedos=EMPTY_F32, "
                                              "sky_directional_table=None, max_depth=8, " + SPLIT_OPTICS,
          "envelope", arrays=(("f32", "sun_irradiance, sky_diffuse_radiance, sw_albedos"),)),
    Entry("run_microwave_wavefront", "active_mode, max_depth, air_temperature, atmosphere_tau, soil_count, "
                                     "vegetation_count, trunk_count, response_table_size, origins, directions, "
                                     "material_map, passive_soil_table, active_soil_table, smooth_soil_table, "
                                     "vegetation_parameters, trunk_parameters, trunk_response_table, "
                                     "trunk_dihedral_scattering, dihedral_ground_table, lut_info, mueller_lut, "
                                     "cosine_cdf, azimuth_cdf", "array",
          arrays=(("f32", "origins, directions, passive_soil_table, active_soil_table, smooth_soil_table, "
                          "vegetation_parameters, trunk_parameters, trunk_response_table, trunk_dihedral_scattering, "
                          "dihedral_ground_table, mueller_lut, cosine_cdf, azimuth_cdf"),
                  ("i32", "material_map"), ("u32", "lut_info"))),
    Entry("run_turbid_leaf_rrt_gpu", LEAF_RRT_REQUIRED, "envelope", arrays=LEAF_RRT_ARRAYS),
    Entry("simulate_lidar", LIDAR, "dict"),
))

OPTIX_CONTEXT = Class("OptiXContext", (
    Entry("__init__", "device_id=0", "None"),
    Entry("device_name", "", "str"),
    Entry("total_vram_mb", "", "int"),
    Entry("free_vram_mb", "", "int"),
))

OPTIX_SCENE = Class("SceneManager", (
    Entry("__init__", "arg0", "None"),
    *MESHES_AND_INSTANCES,
    Entry("clear_for_reuse", "", "None"),
    Entry("build_reuse_gas", "", "None"),
    Entry("build_reuse_geometry", "", "None"),
    Entry("has_gpu_meshes", "", "bool"),
    Entry("has_meshes", "", "bool"),
    Entry("add_material", "type, offset, scalar_params=[]", "int"),
    Entry("upload_spectral_params", "arg0", "None"),
    Entry("update_spectral_params", "arg0, arg1", "None"),
    *OPTICAL_MEDIA,
    Entry("set_emitter", "arg0, arg1, arg2", "None"),
    Entry("update_emitter_direction", "arg0", "None"),
    Entry("set_sensor", SENSOR.format("cam_xform"), "None"),
    Entry("set_sky", "spectral_offset", "None"),
    Entry("set_directional_sky", "spectral_offset", "None"),
    Entry("set_hw_sky", "spectral_offset, sun_x, sun_y, sun_z", "None"),
    Entry("set_repetitive", "num_repetitions, scene_x_size, scene_y_size", "None"),
    Entry("build", "", "None"),
    Entry("is_built", "", "bool"),
    Entry("total_triangles", "", "int"),
    Entry("num_instances", "", "int"),
    Entry("max_height", "", "float"),
    Entry("min_height", "", "float"),
    Entry("aabb", "", "tuple"),
    Entry("set_measurement_plane", "height", "None"),
    Entry("set_thermal_mode", "enabled, wavelengths", "None"),
    Entry("thermal_mode", "", "bool"),
    Entry("band_wavelengths", "", "list"),
    Entry("num_emitters", "", "int"),
    Entry("set_populate_primitive_soa", "enabled", "None",
          "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
          "RRT-based paths."),
    Entry("is_populate_primitive_soa", "", "bool",
          "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
          "enabled or implied by thermal/SIF mode)."),
    Entry("n_primitives", "", "int", "Total triangle count across all instances (after build)."),
    Entry("get_instance_primitive_offsets", "", "array", "Return the primitive prefix sum for each backend instance."),
    Entry("get_primitive_areas", "", "array", "Return per-primitive areas (m\u00b2) as a numpy array."),
    Entry("get_primitive_normals", "", "array", "Return world-space per-primitive unit normals."),
    Entry("get_primitive_mat_ids", "", "array",
          "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
          "metadata)."),
    Entry("set_primitive_temperatures", "temperatures", "None",
          "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads "
          "these in preference to mat.params[2..4] when set."),
    Entry("clear_primitive_temperatures", "", "None",
          "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4])."),
    Entry("get_primitive_temperatures", "", "array",
          "Return host-side per-primitive temperatures (mostly for testing)."),
    Entry("set_primitive_emissivities", "emissivities", "None",
          "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB reverse-RT "
          "kernel for \u03b5 in the Lambertian emission term \u03b5 \u03c3 T\u2074 / \u03c0."),
    Entry("clear_primitive_emissivities", "", "None", "Clear the per-primitive emissivity override."),
    Entry("set_instance_turbid_thermal_state", TURBID_THERMAL_STATE, "None",
          "Upload conditional TurbidBoundary thermal state by instance."),
    Entry("clear_instance_turbid_thermal_state", "", "None"),
    Entry("set_primitive_sif_spectra", "spectra, n_sif_bands", "None",
          "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
          "(band-major). After upload, the backward kernel emits SIF from each hit primitive."),
    Entry("clear_primitive_sif_spectra", "", "None", "Clear the per-primitive SIF emission spectra."),
    Entry("set_instance_sif_spectra", "spectra, n_sif_bands", "None",
          "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances]."),
    Entry("clear_instance_sif_spectra", "", "None"),
    Entry("set_instance_sif_source_fields", SIF_SOURCE_FIELDS, "None"),
    Entry("clear_instance_sif_source_fields", "", "None"),
    Entry("instance_triangle_counts", "", "list"),
    Entry("set_sif_only_mode", "enabled", "None",
          "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
          "optical reflectance (BSDF/NEE/sky)."),
))

MICROWAVE_TABLES = ("mw_soil_params=EMPTY_F32, mw_veg_params=EMPTY_F32, mw_trunk_params=EMPTY_F32, "
                    "material_map=EMPTY_I32, mw_veg_mueller_luts=[], mw_trunk_mueller_luts=[]")


# A line the table describes rather than quotes: linear sigma0, without unit, to dB via 10*log10().
SIGMA0_LINE = re.compile(r".*\blinear sigma0\b.*\bwithout unit\b.*\bdB via 10\*log10\(\).*")

SIMULATOR = Class("Simulator", (
    Entry("__init__", "arg0, arg1", "None"),
    Entry("init", "", "None"),
    Entry("simulate", "scene, " + CAMERA, "dict"),
    # brf_directions defaults to None, so num_brf_dirs >= 1 without directions is refused by rank.
    Entry("simulate_forward", "scene, nx=1, ny=1, layer_heights, num_photons=10000000, num_bands=1, per_leaf=False, "
                              "brf_directions=None, num_brf_dirs=0, prob_sun=1.0, max_depth=16, "
                              "terrain_instance_id=-1, track_incident=False, decompose=False, progress=None", "dict"),
    Entry("simulate_flux", "scene, " + FLUX, "dict"),
    Entry("run_energy_balance", "scene, band_type=0, n_samples=64, sun_irradiance=0.0, sky_diffuse_radiance=0.0, "
                                "sky_lw_radiance=0.0, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True, "
                                "sw_albedos=None", "tuple",
          "Run the energy balance reverse RT kernel. Returns (top, bot) numpy arrays of length n_primitives. bot is "
          "empty when two_sided=False. sw_albedos: optional float32[n_primitives] for 2-bounce SW NEE."),
    Entry("run_energy_balance_multiband", "scene, n_bands, n_samples=64, max_depth=8, sun_irradiance=EMPTY_F32, "
                                          "sky_diffuse_radiance=EMPTY_F32, sky_directional_table=None, sun_dir_x=0.0, "
                                          "sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True, sw_albedos=None, "
                                          + SPLIT_OPTICS, "envelope",
          "Run the multi-band energy-balance reverse-transport kernel. Returns (top, bot, sunlit_fraction). Spectral "
          "arrays have shape [n_bands, n_primitives] and sunlit_fraction is per primitive. bot is empty when "
          "two_sided=False. Split reflectance/transmittance arrays enable true Mesh multi-scattering; sw_albedos is "
          "retained for legacy callers."),
    Entry("run_turbid_leaf_rrt", "scene, " + LEAF_RRT_DEFAULTED, "envelope",
          "Estimate incident irradiance at virtual leaves inside optical turbid media. Returns total top/bottom "
          "irradiance, conditional direct top/bottom irradiance, and per-sample sunlit probability."),
    Entry("simulate_lidar", "scene, " + LIDAR, "dict"),
    Entry("simulate_microwave", "scene, frequency=1.4e9, n_channels=2, spp=64, max_depth=8, air_temperature=293.0, "
                                "include_atmosphere=True, atm_tau=0.01, " + MICROWAVE_TABLES
                                + ", _mw_veg_lut_dims=None", "array", (
        "Run passive microwave simulation.",
        "",
        "Returns numpy array of shape [height, width, n_channels] with brightness temperature (K).",
        "n_channels: 1=total, 2=H+V, 4=full Stokes.",
        "atm_tau: nadir atmospheric optical depth (0 = no atmosphere).",
        "mw_soil_params: float32[n_soil_mats, 10] with MwSoilParams fields.",
        "mw_trunk_params: float32[n_trunk_mats, 7] with MwTrunkParams fields (radius, length, moisture, "
        "temperature, axis_xyz).",
        "mw_trunk_mueller_luts: list of trunk Mie Mueller LUT tuples (or None per entry); same shape as "
        "mw_veg_mueller_luts. None \u2192 kernel uses Fresnel fallback.",
        "material_map: int32[n_optical_mats] mapping optical \u2192 MW material index (-1 = none).",
    )),
    Entry("simulate_active_microwave", "scene, frequency=4.35e8, n_channels=4, spp=64, max_depth=1, "
                                       "air_temperature=293.0, atm_tau=0.005, " + MICROWAVE_TABLES, "array", (
        "Run active monostatic-SAR sigma0 simulation.",
        "",
        "Returns numpy array of shape [height, width, n_channels].",
        "n_channels: 1=total power, 4=HH/HV/VH/VV (Sinclair scattering matrix powers, NOT Stokes IQUV).",
        SIGMA0_LINE,
        "T1 MVP: single-bounce (max_depth=1); multi-bounce / volume scattering are follow-ons.",
    )),
))

EMBREE_SCENE = Class("EmbreeSceneManager", (
    Entry("__init__", "", "None"),
    *MESHES_AND_INSTANCES,
    Entry("add_material", "type, offset, scalar_params=[]", "int"),
    Entry("upload_spectral_params", "arg0", "None"),
    *OPTICAL_MEDIA,
    Entry("set_emitter", "arg0, arg1, arg2", "None"),
    Entry("update_emitter_direction", "arg0", "None"),
    Entry("set_sensor", SENSOR.format("cam_xform"), "None"),
    Entry("set_sky", "spectral_offset", "None"),
    Entry("set_directional_sky", "spectral_offset", "None"),
    Entry("set_hw_sky", "spectral_offset, sun_x, sun_y, sun_z", "None"),
    Entry("set_thermal_mode", "enabled, wavelengths", "None"),
    Entry("thermal_mode", "", "bool"),
    Entry("band_wavelengths", "", "list"),
    Entry("set_repetitive", "num_repetitions, scene_x_size, scene_y_size", "None"),
    Entry("build", "", "None"),
    Entry("is_built", "", "bool"),
    Entry("has_gpu_meshes", "", "bool"),
    Entry("has_meshes", "", "bool"),
    Entry("clear_for_reuse", "", "None"),
    Entry("build_reuse_gas", "", "None"),
    Entry("build_reuse_geometry", "", "None"),
    Entry("total_triangles", "", "int"),
    Entry("num_instances", "", "int"),
    Entry("max_height", "", "float"),
    Entry("min_height", "", "float"),
    Entry("aabb", "", "tuple"),
    Entry("set_measurement_plane", "height", "None"),
    Entry("n_primitives", "", "int"),
    Entry("is_populate_primitive_soa", "", "bool"),
    Entry("set_populate_primitive_soa", "arg0", "None"),
    Entry("get_primitive_mat_ids", "", "array"),
    Entry("get_primitive_areas", "", "array"),
    Entry("get_primitive_normals", "", "array"),
    Entry("primitive_geometry", "", "dict"),
    Entry("instance_triangle_counts", "", "list"),
    Entry("get_instance_primitive_offsets", "", "list"),
    Entry("set_primitive_emissivities", "emissivities", "None"),
    Entry("get_primitive_emissivities", "", "array"),
    *THERMAL_AND_SIF_STATE,
    Entry("repetitive_config", "", "tuple"),
    Entry("sensor_config", "", "dict"),
    Entry("trace_closest", "origins, directions, t_min=1e-4, t_max=1e30", "dict"),
))

ENERGY_BALANCE_CPU_OPTICS = ("sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True, sw_albedos=None, "
                             + SPLIT_OPTICS)
DEBUG_SAMPLES = "request, quality, seed, sample_budget=0, max_candidates=0"

MODULE = (
    Attr("TURBID_MAX_SAMPLE_BUDGET", 4194303),
    Entry("_test_turbid_domain_id_exhaustion", "", "dict"),
    *[e for s in BACKENDS for e in turbid_domain_functions(s)],
    *[e for s in BACKENDS for e in turbid_state_functions(s)],
    *[e for s in BACKENDS for e in turbid_field_functions(s)],
    *[e for s in BACKENDS for e in turbid_process_functions(s)],
    *joint_functions(),
    Attr("__doc__", "QARO - multi-backend 3D Radiative Transfer Model"),
    Attr("__version__", "3.0.0rc1"),
    Entry("_evaluate_microwave_soil", "frequency, parameters, cosines, active=False", "array"),
    Entry("_evaluate_microwave_soil_reflectivity", "frequency, parameters, cosines, allow_hallikainen=False",
          "array"),
    Entry("_evaluate_microwave_trunk_ground", "frequency, soil_parameters, trunk_parameters, directions_to_trunk, "
                                              "directions_to_ground, ground_normals", "array"),
    Entry("_evaluate_microwave_trunk", "frequency, parameters, cosines", "array"),
    Attr("HAS_VULKAN", True),
    VULKAN_CONTEXT,
    VULKAN_SCENE,
    *process_functions("vulkan", "scene"),
    Entry("_debug_turbid_samples_vulkan", "context, scene, shader_path, " + DEBUG_SAMPLES, "dict"),
    Entry("list_vulkan_devices", "", "list"),
    Attr("HAS_OPTIX", True),
    OPTIX_CONTEXT,
    OPTIX_SCENE,
    SIMULATOR,
    *process_functions("optix", "simulator"),
    Entry("_debug_turbid_samples_optix", "context, scene, ptx_path, " + DEBUG_SAMPLES, "dict"),
    Entry("device_info", "device_id=0", "dict"),
    Entry("make_ground_plane", "half_w=50.0, half_h=50.0, material_id=0, max_tri_edge=100.0", "dict"),
    Entry("make_sphere", "radius, center, subdivisions=2", "dict"),
    Entry("make_cylinder", "radius, height, segments=8", "dict"),
    Attr("HAS_EMBREE", True),
    EMBREE_SCENE,
    Entry("simulate_cpu", "scene, " + CAMERA, "dict"),
    Entry("simulate_brf_cpu", "scene, directions, num_photons, max_depth=16, progress=None", "dict"),
    # brf_directions: None, as on the Simulator.
    Entry("simulate_forward_cpu", "scene, nx=1, ny=1, layer_heights, num_photons=10000000, num_bands=1, "
                                  "per_leaf=False, brf_directions=None, num_brf_dirs=0, prob_sun=1.0, "
                                  "max_depth=16, terrain_instance_id=-1, progress=None", "dict"),
    Entry("simulate_flux_cpu", "scene, " + FLUX, "dict"),
    Entry("run_energy_balance_multiband_cpu", "scene, n_bands, n_samples=64, max_depth=8, sun_irradiance=None, "
                                              "sky_diffuse_radiance=None, sky_directional_table=None, "
                                              + ENERGY_BALANCE_CPU_OPTICS, "envelope"),
    Entry("run_energy_balance_cpu", "scene, n_samples=64, max_depth=8, band_type=0, sun_irradiance=None, "
                                    "sky_diffuse_radiance=None, sky_lw_radiance=0.0, " + ENERGY_BALANCE_CPU_OPTICS,
          "tuple"),
    Entry("run_turbid_leaf_rrt_cpu", "scene, " + LEAF_RRT_REQUIRED, "envelope"),
    *process_functions("cpu", "scene"),
    Entry("simulate_lidar_cpu", "scene, " + LIDAR, "dict"),
    Entry("_debug_turbid_samples_embree", "scene, " + DEBUG_SAMPLES, "dict"),
)
