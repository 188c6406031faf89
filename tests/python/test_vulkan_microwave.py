"""Vulkan microwave wavefront run: passive and active nadir rays over soil and a vegetation layer against the
core microwave models and the tau-omega / water-cloud forms, the ray and table shapes, and the content checks."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, quad
from test_microwave import soil
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

R = 11
COSINES = np.linspace(0.0, 1.0, R).astype(np.float32)
FREQUENCY = 1.4e9
DIHEDRAL = 257 * 512


@pytest.fixture(scope="module")
def scene(q, vk_context):
    """Soil (optical material 0) at z = 0 under a vegetation layer (optical material 1) at z = 1."""
    s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    ground, canopy = s.add_material(0, -1), s.add_material(0, -1)
    for (v, f), material in [(quad(0.0, 5.0), ground), (quad(1.0, 5.0), canopy)]:
        s.add_instance(s.add_mesh(v, NO_NORMALS, f, material), 0.0, 0.0, 0.0)
    s.build()
    return s


def tables(q, vegetation=None, material_map=(0, -1)):
    """Keyword arguments of one soil (smooth: no roughness) and optionally one vegetation material."""
    params = soil()
    V = 0 if vegetation is None else 1
    return dict(
        soil_count=1, vegetation_count=V, trunk_count=0, response_table_size=R,
        material_map=np.int32(material_map),
        passive_soil_table=q._evaluate_microwave_soil(FREQUENCY, params, COSINES).ravel(),
        active_soil_table=q._evaluate_microwave_soil(FREQUENCY, params, COSINES, True).ravel(),
        smooth_soil_table=q._evaluate_microwave_soil_reflectivity(FREQUENCY, params, COSINES).ravel(),
        vegetation_parameters=np.float32([] if vegetation is None else [*vegetation, 0, 0, 0, 0, 0]),
        trunk_parameters=np.float32([]), trunk_response_table=np.float32([]),
        trunk_dihedral_scattering=np.float32([]),
        dihedral_ground_table=np.ones(2 * R, np.float32),
        lut_info=np.zeros(8 * V, np.uint32), mueller_lut=np.float32([]), cosine_cdf=np.float32([]),
        azimuth_cdf=np.float32([]))


def nadir_rays(n=5):
    origins = np.zeros((n, 4), np.float32)
    origins[:, 0] = np.linspace(-2, 2, n)
    origins[:, 2] = 10.0
    directions = np.tile(np.float32([0, 0, -1, 0]), (n, 1))
    return origins, directions


def run(scene, active, kwargs, rays=None, max_depth=4, tau=0.0):
    origins, directions = nadir_rays() if rays is None else rays
    return scene.run_microwave_wavefront(active_mode=active, max_depth=max_depth, air_temperature=290.0,
                                         atmosphere_tau=tau, origins=origins, directions=directions, **kwargs)


def test_passive_nadir_rays_over_smooth_soil_see_its_emission(q, scene):
    out = run(scene, False, tables(q))
    expected = q._evaluate_microwave_soil(FREQUENCY, soil(), np.float32([1.0]))[0]
    assert out.shape == (5, 4) and out.dtype == np.float32
    np.testing.assert_allclose(out[:, :2], np.tile(expected[:2], (5, 1)), rtol=1e-6)
    assert (out[:, 2:] == 0).all()


def test_atmosphere_attenuates_and_adds_its_own_emission(q, scene):
    tau = 0.05
    out = run(scene, False, tables(q), tau=tau)
    soil_tb = q._evaluate_microwave_soil(FREQUENCY, soil(), np.float32([1.0]))[0]
    loss = np.exp(-tau)
    sky = 290.0 * (1 - loss)  # reflected downwelling, then the upward path
    expected = (soil_tb[:2] + soil_tb[2:] * sky) * loss + 290.0 * (1 - loss)
    np.testing.assert_allclose(out[0, :2], expected, rtol=1e-5)


@pytest.mark.parametrize("max_depth", [1, 4])  # a layer crossed straight does not end the path's leg
def test_active_nadir_rays_through_vegetation_follow_the_water_cloud_form(q, scene, max_depth):
    tau, omega = 0.3, 0.1
    out = run(scene, True, tables(q, vegetation=(tau, omega, 295.0), material_map=(0, 1)), max_depth=max_depth)
    sigma_soil = q._evaluate_microwave_soil(FREQUENCY, soil(), np.float32([1.0]), True)[0]
    gamma2 = np.exp(-2 * tau)
    volume = 0.75 * omega * (1 - gamma2)
    np.testing.assert_allclose(out[0], sigma_soil * gamma2 + np.float32([volume, 0, 0, volume]), rtol=1e-5)


def test_passive_vegetation_layer_emits_and_attenuates(q, scene):
    tau, omega, t_veg = 0.2, 0.05, 300.0
    out = run(scene, False, tables(q, vegetation=(tau, omega, t_veg), material_map=(0, 1)))
    tb, r = (q._evaluate_microwave_soil(FREQUENCY, soil(), np.float32([1.0]))[0].reshape(2, 2))
    gamma = np.exp(-tau)
    e_veg = (1 - omega) * (1 - gamma) * t_veg
    # Down through the layer, soil emission and its reflection of the layer's downward emission, back up.
    expected = e_veg + gamma * (tb + r * e_veg)
    np.testing.assert_allclose(out[0, :2], expected, rtol=1e-5)


def test_no_rays_give_shape_n_by_4_even_with_inconsistent_tables(q, scene):
    kwargs = tables(q)
    kwargs["passive_soil_table"] = np.float32([1.0])
    kwargs["material_map"] = np.int32([7])
    empty = np.zeros((0, 4), np.float32)
    out = run(scene, False, kwargs, rays=(empty, empty))
    assert out.shape == (0, 4) and out.dtype == np.float32


def test_a_second_run_returns_only_its_own_rays(q, scene):
    kwargs = tables(q)
    run(scene, False, kwargs, rays=nadir_rays(3))
    out = run(scene, True, kwargs, rays=nadir_rays(2))
    sigma_soil = q._evaluate_microwave_soil(FREQUENCY, soil(), np.float32([1.0]), True)[0]
    np.testing.assert_allclose(out, np.tile(sigma_soil, (2, 1)), rtol=1e-6)


def changed(q, **changes):
    kwargs = tables(q, vegetation=(0.1, 0.1, 290.0), material_map=(0, 1))
    kwargs.update(changes)
    return kwargs


@pytest.mark.parametrize("kwargs_of, rays, message", [
    (lambda q: changed(q, response_table_size=1), None, "Vulkan microwave wavefront received invalid dimensions"),
    (lambda q: changed(q, passive_soil_table=np.zeros(3, np.float32)), None,
     "Vulkan microwave soil response tables have invalid sizes"),
    (lambda q: changed(q, trunk_count=1, trunk_parameters=np.zeros(8, np.float32),
                       trunk_response_table=np.zeros(4 * R, np.float32),
                       trunk_dihedral_scattering=np.zeros(DIHEDRAL - 1, np.float32),
                       lut_info=np.zeros(16, np.uint32)), None,
     "Vulkan microwave vegetation/trunk data has invalid sizes"),
    (lambda q: changed(q, material_map=np.int32([0])), None,
     "Vulkan microwave material map does not cover scene materials"),
    (lambda q: changed(q, material_map=np.int32([0, 2])), None,
     "Vulkan microwave material map entries must be -1 or a soil, vegetation or trunk material"),
    (lambda q: changed(q, lut_info=np.uint32([0, 0, 0, 1, 1, 1, 0, 0])), None,
     "Vulkan microwave lut_info entries point outside the scattering tables"),
])
def test_refusals(q, scene, kwargs_of, rays, message):
    with pytest.raises(ValueError) as error:
        run(scene, False, kwargs_of(q), rays=rays)
    assert str(error.value) == message


def test_rays_must_have_four_columns(q, scene):
    origins, directions = nadir_rays()
    with pytest.raises(ValueError, match=r"^origins and directions must have shape \(N, 4\)$"):
        run(scene, False, tables(q), rays=(origins[:, :3], directions[:, :3]))


def test_unbuilt_scene_is_refused(q, vk_context):
    s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        run(s, False, tables(q))
