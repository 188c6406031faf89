"""Every refusal of the process-request codec and of the six request validators, from Python.

Each row takes a valid request, applies one or more faults and expects the exception and message of
the check that runs first. Rows with two faults pin the order of the checks."""
import numpy as np
import pytest

from process_requests import (assembly_request, dynamic_request, energy_balance_request, physiology_request,
                              sif_request, static_request)

NAN = float("nan")
I32_MAX = 2**31 - 1


def setitem(key, value):
    def apply(r):
        r[key] = value
    return apply


def element(key, index, value):
    def apply(r):
        r[key] = np.array(r[key], copy=True)
        r[key].flat[index] = value
    return apply


def shorter(key):
    def apply(r):
        r[key] = np.asarray(r[key])[:-1]
    return apply


def delete(key):
    def apply(r):
        del r[key]
    return apply


def rebuild(builder, **kwargs):
    def apply(r):
        r.clear()
        r.update(builder(**kwargs))
    return apply


def both(*faults):
    def apply(r):
        for fault in faults:
            fault(r)
    return apply


PHYSIOLOGY_STATIC = ["co2", "relative_humidity", "vpd", "pressure", "wind", "vcmax25", "jmax25", "rd25",
                     "ball_berry_slope", "ball_berry_intercept", "quantum_yield"]
PHYSIOLOGY_DYNAMIC = ["absorbed_shortwave", "absorbed_longwave", "air_temperature", "vapor_pressure", "emissivity",
                      "sidedness", "leaf_width", "stomata_sides"]

PHYSIOLOGY_CASES = [
    (rebuild(physiology_request, n=0), ValueError, "n_elements must be positive"),
    (rebuild(physiology_request, n=3, bands=0), ValueError, "n_bands must be positive"),
    (setitem("max_iterations", 0), ValueError, "max_iterations must be positive"),
    (setitem("tolerance", 0.0), ValueError, "tolerance must be finite and positive"),
    (setitem("tolerance", NAN), ValueError, "tolerance must be finite and positive"),
    *[(shorter(k), ValueError, f"{k} buffer length mismatch") for k in PHYSIOLOGY_STATIC],
    (element("apar", 3, NAN), ValueError, "apar contains a non-finite value"),
    (element("temperature", 0, np.inf), ValueError, "temperature contains a non-finite value"),
    *[(element(k, 1, NAN), ValueError, f"{k} contains a non-finite value") for k in PHYSIOLOGY_STATIC],
    *[(shorter(k), ValueError, f"{k} buffer length mismatch") for k in PHYSIOLOGY_DYNAMIC],
    *[(element(k, 2, NAN), ValueError, f"{k} contains a non-finite value") for k in PHYSIOLOGY_DYNAMIC],
    (element("apar", 0, -1.0), ValueError, "apar cannot be negative"),
    *[(element(k, 1, v), ValueError, "physiology input is outside its physical domain") for k, v in [
        ("temperature", 0.0), ("co2", 0.0), ("pressure", 0.0), ("vpd", -1.0), ("wind", -0.1), ("vcmax25", -1.0),
        ("jmax25", -1.0), ("rd25", -1.0), ("ball_berry_slope", -1.0), ("ball_berry_intercept", -0.1),
        ("relative_humidity", 1.5), ("relative_humidity", -0.1), ("quantum_yield", 1.01)]],
    *[(element(k, 1, v), ValueError, "dynamic physiology input is outside its physical domain") for k, v in [
        ("absorbed_shortwave", -1.0), ("absorbed_longwave", -1.0), ("air_temperature", 0.0),
        ("vapor_pressure", -1.0), ("emissivity", 0.0), ("emissivity", 1.01), ("sidedness", 0.0),
        ("leaf_width", 0.0), ("stomata_sides", 0.0)]],
    # Codec shape checks and key order.
    (both(delete("quantum_yield"), setitem("apar", np.zeros((3, 2, 1)))), KeyError, "'quantum_yield'"),
    (setitem("apar", np.ones(3)), ValueError, "apar must have shape [element, band]"),
    (setitem("temperature", full4 := np.full(4, 300.0)), ValueError,
     "temperature must have shape [element] matching apar"),
    (setitem("co2", np.full((3, 1), 400.0)), ValueError, "physiology element inputs must be rank one"),
    (setitem("co2", 400.0), ValueError, "physiology element inputs must be rank one"),
    (setitem("emissivity", np.full((3, 1), 0.9)), ValueError, "physiology element inputs must be rank one"),
    (delete("stomata_sides"), KeyError, "'stomata_sides'"),
    (setitem("max_iterations", 10.0), RuntimeError, None),
    # Order: the apar scan precedes the element tests; per element the static test precedes the dynamic one.
    (both(element("apar", 5, -1.0), element("temperature", 0, 0.0)), ValueError, "apar cannot be negative"),
    (both(element("emissivity", 0, 0.0), element("co2", 1, 0.0)), ValueError,
     "dynamic physiology input is outside its physical domain"),
    (both(element("emissivity", 1, 0.0), element("co2", 1, 0.0)), ValueError,
     "physiology input is outside its physical domain"),
    (both(shorter("absorbed_longwave"), element("wind", 0, NAN)), ValueError, "wind contains a non-finite value"),
]

STATIC_MATERIAL = ["vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"]
STATIC_CASES = [
    (rebuild(static_request, n=0), ValueError, "photosynthesis n_elements must be positive"),
    (rebuild(static_request, bands=0), ValueError, "photosynthesis n_bands must be positive"),
    (rebuild(static_request, materials=0), ValueError, "photosynthesis n_materials must be positive"),
    *[(shorter(k), ValueError, f"{n} buffer length mismatch") for k, n in [
        ("wavelengths", "wavelengths"), ("sunlit_fraction", "sunlit_fraction"), ("material_ids", "material_ids"),
        ("material_fluorescent", "material_fluorescent"), ("temperature_sunlit", "element_temperature"),
        ("temperature_shaded", "element_temperature_shaded")] + [(k, k) for k in STATIC_MATERIAL]],
    *[(element(k, 0, NAN), ValueError, f"{k} contains a non-finite value") for k in STATIC_MATERIAL],
    *[(element(k, 1, NAN), ValueError, f"{n} contains a non-finite value") for k, n in [
        ("absorbed_top", "absorbed_top"), ("absorbed_bottom", "absorbed_bottom"),
        ("absorbed_direct", "absorbed_direct"), ("wavelengths", "wavelengths"),
        ("sunlit_fraction", "sunlit_fraction"), ("temperature_sunlit", "element_temperature"),
        ("temperature_shaded", "element_temperature_shaded")]],
    *[(setitem(k, v), ValueError, "photosynthesis scalar input is outside its physical domain") for k, v in [
        ("co2", 0.0), ("co2", NAN), ("relative_humidity", 1.0001), ("relative_humidity", NAN),
        ("max_iterations", 0), ("tolerance", 0.0), ("tolerance", np.inf)]],
    (element("absorbed_direct", 4, -0.5), ValueError, "photosynthesis absorbed spectra cannot be negative"),
    *[(element(k, 2, v), ValueError, "photosynthesis element input is outside its domain") for k, v in [
        ("material_ids", -2), ("material_ids", 2), ("sunlit_fraction", 1.5), ("sunlit_fraction", -0.1),
        ("temperature_sunlit", 0.0), ("temperature_shaded", 0.0)]],
    *[(element(k, 1, v), ValueError, "photosynthesis material input is outside its domain") for k, v in [
        ("material_active", 2), ("material_fluorescent", 2), ("vcmax25", -1.0), ("jmax25", -1.0),
        ("rd25", -1.0), ("ball_berry_slope", -1.0), ("ball_berry_intercept", -1.0), ("quantum_yield", 1.5)]],
    (setitem("absorbed_top", np.ones(4)), ValueError, "absorbed spectra must share shape [element, band]"),
    (setitem("absorbed_direct", np.ones((3, 4))), ValueError, "absorbed spectra must share shape [element, band]"),
    (both(delete("tolerance"), setitem("absorbed_top", np.ones(4))), ValueError,
     "absorbed spectra must share shape [element, band]"),
    (delete("tolerance"), KeyError, "'tolerance'"),
    (both(element("quantum_yield", 0, NAN), element("absorbed_top", 0, NAN)), ValueError,
     "quantum_yield contains a non-finite value"),
    (both(element("material_active", 0, 2), element("material_ids", 3, 5)), ValueError,
     "photosynthesis element input is outside its domain"),
]

DYNAMIC_FLOATS = ["apar", "absorbed_shortwave", "initial_temperature", "emissivity", "sidedness", "leaf_width",
                  "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope", "ball_berry_intercept",
                  "quantum_yield"]
CONDITIONAL = ["sunlit_fraction", "apar_sunlit", "apar_shaded", "shortwave_sunlit", "shortwave_shaded"]
DYNAMIC_CASES = [
    (rebuild(dynamic_request, n=0), ValueError, "dynamic photosynthesis n_elements must be positive"),
    (shorter("fluorescent"), ValueError, "fluorescent buffer length mismatch"),
    *[(shorter(k), ValueError, f"{k} buffer length mismatch") for k in DYNAMIC_FLOATS],
    *[(element(k, 0, NAN), ValueError, f"{k} contains a non-finite value") for k in DYNAMIC_FLOATS],
    *[(shorter(k), ValueError, f"{k} buffer length mismatch") for k in CONDITIONAL],
    *[(element(k, 1, np.inf), ValueError, f"{k} contains a non-finite value") for k in CONDITIONAL],
    *[(setitem(k, NAN), ValueError, "dynamic photosynthesis scalar must be finite") for k in [
        "co2", "relative_humidity", "air_temperature", "vapor_pressure", "pressure", "wind", "sky_lw_radiance",
        "convergence_tolerance", "damping", "physiology_tolerance"]],
    *[(setitem(k, v), ValueError, "dynamic photosynthesis scalar is outside its domain") for k, v in [
        ("co2", 0.0), ("relative_humidity", 1.1), ("air_temperature", 0.0), ("vapor_pressure", -1.0),
        ("pressure", 0.0), ("wind", -1.0), ("sky_lw_radiance", -1.0), ("n_samples", 0), ("max_iterations", 0),
        ("convergence_tolerance", 0.0), ("damping", 0.0), ("damping", 1.01), ("physiology_max_iterations", 0),
        ("physiology_tolerance", 0.0)]],
    *[(element(k, 1, v), ValueError, "dynamic photosynthesis element is outside its domain") for k, v in [
        ("active", 2), ("fluorescent", 2), ("apar", -1.0), ("absorbed_shortwave", -1.0),
        ("initial_temperature", 0.0), ("emissivity", -0.1), ("emissivity", 1.1), ("sidedness", 0.5),
        ("sidedness", 2.5), ("leaf_width", 0.0), ("stomata_sides", 0.0), ("vcmax25", -1.0), ("jmax25", -1.0),
        ("rd25", -1.0), ("ball_berry_slope", -1.0), ("ball_berry_intercept", -1.0), ("quantum_yield", 1.5)]],
    *[(element(k, 0, v), ValueError, "conditional photosynthesis input is outside its domain") for k, v in [
        ("sunlit_fraction", 1.5), ("apar_sunlit", -1.0), ("apar_shaded", -1.0), ("shortwave_sunlit", -1.0),
        ("shortwave_shaded", -1.0)]],
    (setitem("active", np.ones((3, 1))), ValueError, "active must be rank one"),
    (both(setitem("active", np.ones((3, 1))), delete("fluorescent")), ValueError, "active must be rank one"),
    (setitem("shortwave_shaded", np.ones((3, 1))), ValueError, "shortwave_shaded must be rank one"),
    (delete("physiology_tolerance"), KeyError, "'physiology_tolerance'"),
    (setitem("n_samples", "16"), RuntimeError, None),
    # Element 1 is examined before element 2: its conditional fault wins over element 2's element fault.
    (both(element("sidedness", 2, 2.5), element("sunlit_fraction", 1, -0.5)), ValueError,
     "conditional photosynthesis input is outside its domain"),
    (both(element("sidedness", 0, 2.5), element("sunlit_fraction", 1, -0.5)), ValueError,
     "dynamic photosynthesis element is outside its domain"),
]

EB_FLOATS = [("material_initial_temperature", "initial_temperature"), ("material_emissivity", "emissivity"),
             ("material_sidedness", "sidedness"), ("material_sensible_derivative", "sensible_derivative"),
             ("material_latent_coefficient", "latent_coefficient"), ("material_ground_heat", "ground_heat"),
             ("material_sw_albedo", "sw_albedo")]
EB_CASES = [
    (setitem("primitive_material_ids", np.zeros(0, np.int32)), ValueError,
     "energy balance n_elements must be positive"),
    *[(element(k, 0, np.inf), ValueError, f"{n} contains a non-finite value") for k, n in EB_FLOATS],
    (shorter("absorbed_shortwave_top"), ValueError, "absorbed_shortwave_top buffer length mismatch"),
    (shorter("absorbed_shortwave_bottom"), ValueError, "absorbed_shortwave_bottom buffer length mismatch"),
    (element("absorbed_shortwave_bottom", 0, NAN), ValueError, "absorbed_shortwave_bottom contains a non-finite value"),
    (both(element("absorbed_shortwave_top", 0, NAN), shorter("absorbed_shortwave_bottom")), ValueError,
     "absorbed_shortwave_bottom buffer length mismatch"),
    *[(setitem(k, NAN), ValueError, "energy balance scalar must be finite") for k in [
        "air_temperature", "vapor_pressure", "sky_lw_radiance", "sw_direct", "sw_diffuse_radiance", "sun_dir_x",
        "sun_dir_y", "sun_dir_z", "convergence_tolerance", "damping", "newton_tolerance"]],
    *[(setitem(k, v), ValueError, "energy balance scalar is outside its domain") for k, v in [
        ("air_temperature", 0.0), ("vapor_pressure", -1.0), ("sky_lw_radiance", -1.0), ("sw_direct", -1.0),
        ("sw_diffuse_radiance", -1.0), ("n_samples", 0), ("sun_dir_z", 1e-7), ("sun_dir_z", 0.0),
        ("max_iterations", 0), ("convergence_tolerance", 0.0), ("damping", 0.0), ("damping", 1.5),
        ("newton_max_iterations", 0), ("newton_tolerance", 0.0)]],
    *[(element(k, 0, v), ValueError, "energy balance element is outside its domain") for k, v in [
        ("material_active", 2), ("material_initial_temperature", 0.0), ("material_emissivity", 1.1),
        ("material_emissivity", -0.1), ("material_sidedness", 0.9), ("material_sidedness", 2.1),
        ("material_sensible_derivative", -1.0), ("material_latent_coefficient", -1.0),
        ("material_sw_albedo", 1.1), ("absorbed_shortwave_bottom", -1.0), ("absorbed_shortwave_top", -1.0)]],
    (setitem("material_active", np.zeros(0, np.uint8)), ValueError,
     "energy-balance material tables must be nonempty rank one arrays"),
    (setitem("primitive_material_ids", np.zeros((2, 1), np.int32)), ValueError,
     "energy-balance material tables must be nonempty rank one arrays"),
    (setitem("material_sw_albedo", np.full((1, 1), 0.2)), ValueError, "material_sw_albedo must be rank one"),
    (setitem("absorbed_shortwave_top", np.full((2, 1), 1.0)), ValueError, "absorbed_shortwave_top must be rank one"),
    (setitem("material_emissivity", np.zeros(0, np.float32)), ValueError,
     "energy-balance material tables must have equal length"),
    (setitem("material_initial_temperature", np.full(2, 290.0)), ValueError,
     "energy-balance material tables must have equal length"),
    (element("primitive_material_ids", 1, -1), ValueError, "primitive material id is outside material tables"),
    (element("primitive_material_ids", 0, 1), ValueError, "primitive material id is outside material tables"),
    (both(element("primitive_material_ids", 0, 3), delete("air_temperature")), ValueError,
     "primitive material id is outside material tables"),
    (delete("air_temperature"), KeyError, "'air_temperature'"),
    (setitem("max_iterations", 2.5), RuntimeError, None),
]

SIF_CASES = [
    (rebuild(sif_request, n=0), ValueError, "SIF n_elements must be positive"),
    (setitem("absorbed_top", np.zeros((3, 0))), ValueError,
     "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (both(setitem("absorbed_top", np.zeros((3, 0))), setitem("absorbed_bottom", np.zeros((3, 0)))), ValueError,
     "SIF n_bands must be positive"),
    (setitem("selected_band_indices", np.zeros(0, np.int32)), ValueError,
     "SIF selected-band count must be in [1, n_bands]"),
    (setitem("selected_band_indices", np.arange(5, dtype=np.int32)), ValueError,
     "SIF selected-band count must be in [1, n_bands]"),
    (setitem("material_phi_f", np.zeros(0, np.float32)), ValueError, "SIF n_materials must be positive"),
    (setitem("element_phi_f", np.full(4, 0.1)), ValueError, "element_phi_f buffer length mismatch"),
    (setitem("element_phi_f", np.zeros(0)), ValueError, "element_phi_f buffer length mismatch"),
    (element("absorbed_top", 5, NAN), ValueError, "absorbed_top contains a non-finite value"),
    (element("absorbed_bottom", 5, np.inf), ValueError, "absorbed_bottom contains a non-finite value"),
    (element("material_phi_f", 0, NAN), ValueError, "material_phi_f contains a non-finite value"),
    (setitem("element_phi_f", np.array([0.1, NAN, 0.1])), ValueError, "element_phi_f contains a non-finite value"),
    (element("absorbed_bottom", 2, -1.0), ValueError, "SIF absorbed spectra cannot be negative"),
    (element("material_phi_f", 1, 1.5), ValueError, "material_phi_f must be in [0, 1]"),
    (element("material_ids", 1, -2), ValueError, "material_ids is out of range"),
    (element("material_ids", 1, 2), ValueError, "material_ids is out of range"),
    (setitem("element_phi_f", np.array([0.1, 1.5, 0.1])), ValueError, "element_phi_f must be in [0, 1]"),
    *[(setitem("selected_band_indices", np.array(v, np.int32)), ValueError,
       "selected_band_indices must be strictly increasing and in range") for v in [[2, 0], [1, 1], [4], [-1]]],
    (setitem("material_ids", np.zeros((3, 1), np.int32)), ValueError, "material_ids must have shape [element]"),
    (setitem("material_phi_f", 0.5), ValueError, "material_phi_f and selected_band_indices must be rank one"),
    (setitem("element_phi_f", np.full((3, 1), 0.1)), ValueError, "element_phi_f must have shape [element]"),
    (delete("selected_band_indices"), KeyError, "'selected_band_indices'"),
    (both(element("material_ids", 0, 5), setitem("element_phi_f", np.array([0.1, 1.5, 0.1]))), ValueError,
     "material_ids is out of range"),
    (both(element("material_ids", 1, 5), setitem("element_phi_f", np.array([1.5, 0.1, 0.1]))), ValueError,
     "element_phi_f must be in [0, 1]"),
]

ASSEMBLY_CASES = [
    (both(setitem("grid_dims", np.zeros((0, 3), np.int32)), setitem("bounds_min", np.zeros((0, 3))),
          setitem("bounds_max", np.zeros((0, 3)))), ValueError, "n_instances must be positive"),
    (rebuild(assembly_request, samples=0), ValueError, "n_samples must be positive"),
    (both(setitem("source", np.zeros((0, 4))), setitem("direct_source", np.zeros((0, 4)))), ValueError,
     "n_bands must be positive"),
    (setitem("cell_stride", 0), ValueError, "SIF cell_stride must be positive"),
    (setitem("theta_bins", 0), ValueError, "SIF orientation dimensions must be positive"),
    (setitem("phi_bins", -1), ValueError, "SIF orientation dimensions must be positive"),
    (both(setitem("cell_stride", I32_MAX), setitem("theta_bins", I32_MAX), setitem("phi_bins", I32_MAX)),
     ValueError, "SIF joint field size overflows size_t"),
    (rebuild(assembly_request, instances=2), None, None),  # two instances are valid
    (both(rebuild(assembly_request, instances=2), setitem("cell_stride", 2**30 + 1)), ValueError,
     "SIF spatial field exceeds native device indexing"),
    (both(setitem("theta_bins", 2**16), setitem("phi_bins", 2**16)), ValueError,
     "SIF orientation field exceeds native device indexing"),
    (both(setitem("cell_stride", 40000), setitem("theta_bins", 60000), setitem("phi_bins", 1)), ValueError,
     "SIF joint field exceeds native device indexing"),
    *[(element(k, 1, NAN), ValueError, f"{n} contains a non-finite value") for k, n in [
        ("positions", "positions"), ("normals", "normals"), ("source", "source_band_major"),
        ("direct_source", "direct_source_band_major"), ("bounds_min", "bounds_min"), ("bounds_max", "bounds_max")]],
    (element("instance_ids", 2, 1), ValueError, "instance_ids is out of range"),
    (element("instance_ids", 2, -1), ValueError, "instance_ids is out of range"),
    (element("direct_source", 3, -0.1), ValueError, "SIF source cannot be negative"),
    (element("grid_dims", 2, 0), ValueError, "SIF grid_dims must be positive"),
    (setitem("grid_dims", np.array([[I32_MAX] * 3], np.int32)), ValueError, "SIF instance cell size overflows size_t"),
    (setitem("grid_dims", np.array([[2000000] * 3], np.int32)), ValueError,
     "SIF instance cell exceeds native device indexing"),
    (setitem("grid_dims", np.array([[2, 2, 2]], np.int32)), ValueError,
     "SIF grid_dims must be positive and fit cell_stride"),
    (element("bounds_max", 2, 0.0), ValueError, "SIF instance bounds must have positive extent"),
    (setitem("normals", np.zeros((4, 4))), ValueError, "positions and normals must have matching shape [sample, 3]"),
    (setitem("instance_ids", np.zeros((4, 1), np.int32)), ValueError, "instance_ids must have shape [sample]"),
    (setitem("grid_dims", np.array([2, 2, 1], np.int32)), ValueError, "grid_dims must have shape [instance, 3]"),
    (setitem("bounds_min", np.zeros((2, 3))), ValueError, "bounds arrays must have shape [instance, 3]"),
    (setitem("direct_source", np.zeros((4, 2))), ValueError, "source arrays must have matching shape [band, sample]"),
    (both(setitem("normals", np.zeros((4, 4))), delete("cell_stride")), ValueError,
     "positions and normals must have matching shape [sample, 3]"),
    (delete("cell_stride"), KeyError, "'cell_stride'"),
    (both(element("instance_ids", 0, 3), element("source", 0, -1.0)), ValueError, "instance_ids is out of range"),
]

PROCESSES = {
    "solve_physiology_cpu": (lambda: physiology_request(dynamic=True), PHYSIOLOGY_CASES),
    "execute_photosynthesis_process_static_cpu": (static_request, STATIC_CASES),
    "execute_photosynthesis_process_dynamic_cpu": (lambda: dynamic_request(n=3, conditional=True), DYNAMIC_CASES),
    "execute_energy_balance_process_cpu": (energy_balance_request, EB_CASES),
    "finalize_sif_process_cpu": (sif_request, SIF_CASES),
    "assemble_sif_source_cpu": (assembly_request, ASSEMBLY_CASES),
}

ROWS = [pytest.param(name, builder, fault, error, message, id=f"{name}-{i}")
        for name, (builder, cases) in PROCESSES.items() for i, (fault, error, message) in enumerate(cases)]


@pytest.fixture(scope="module")
def scenes(q):
    """An empty scene (validation runs before the element count is compared) and a scene of two primitives."""
    from process_requests import plane_scene
    return q.EmbreeSceneManager(), plane_scene(q)


@pytest.mark.parametrize("name, builder, fault, error, message", ROWS)
def test_refusal(q, scenes, name, builder, fault, error, message):
    request = builder()
    fault(request)
    run = getattr(q, name)
    if error is None:  # a valid variation: accepted by the codec and the validator
        run(scenes[1], request)
        return
    with pytest.raises(error) as info:
        run(scenes[0], request)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("name", PROCESSES)
def test_unfaulted_requests_pass_validation(q, scenes, name):
    builder = PROCESSES[name][0]
    if name in ("execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu"):
        # The empty scene has no primitive: only the element-count comparison refuses the request.
        scene_word = "dynamic photosynthesis" if "dynamic" in name else "energy balance"
        with pytest.raises(ValueError, match=f"^{scene_word} element count must match the scene$"):
            getattr(q, name)(scenes[0], builder())
    else:
        assert set(getattr(q, name)(scenes[0], builder())) == {"payload", "_execution"}


def test_request_must_be_a_dict(q, scenes):
    class Request(dict):
        pass
    assert q.solve_physiology_cpu(scenes[0], Request(physiology_request()))["payload"]["an"].shape == (3,)
    with pytest.raises(TypeError):
        q.solve_physiology_cpu(scenes[0], list(physiology_request().items()))
