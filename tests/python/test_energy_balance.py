"""CPU energy-balance transports (single and multiband) and their input checks."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, box_scene, plane_scene, quad

SIGMA = 5.6703744e-8
PI = np.float32(np.pi)


def sun_direction(zenith_deg):
    z = np.radians(zenith_deg)
    return 0.0, float(np.sin(z)), float(np.cos(z))


@pytest.mark.parametrize("zenith", [0.0, 30.0, 60.0])
def test_upward_plane_gets_the_direct_sun_and_the_open_sky(q, zenith):
    scene = plane_scene(q)
    sx, sy, sz = sun_direction(zenith)
    top, bottom = q.run_energy_balance_cpu(scene, 16, 8, 0, np.array([1000.0]), [40.0], 0.0, sx, sy, sz, True)
    np.testing.assert_allclose(top, 1000.0 * sz + np.pi * 40.0, rtol=1e-5)
    np.testing.assert_allclose(bottom, np.pi * 40.0, rtol=1e-5)  # the uniform sky surrounds the lone plane


def test_longwave_under_an_isotropic_sky_is_pi_times_its_radiance(q):
    top, bottom = q.run_energy_balance_cpu(plane_scene(q), 32, 8, 1, None, None, 95.0)
    np.testing.assert_allclose(top, np.pi * 95.0, rtol=1e-5)
    np.testing.assert_allclose(bottom, np.pi * 95.0, rtol=1e-5)


def test_inside_an_isothermal_box_each_wall_receives_the_walls_emission(q):
    # Emission and reflection (1 - emissivity) of the walls add up to sigma T^4 whatever the emissivity.
    scene = box_scene(q, material_params=(0.0, 0.0, 300.0))
    _, inside = q.run_energy_balance_cpu(scene, 4096, 8, 1, None, None, 0.0)
    np.testing.assert_allclose(inside, SIGMA * 300.0**4, rtol=3e-3)  # default emissivity 0.97
    scene.set_primitive_temperatures(np.full(12, 320.0, np.float32))
    scene.set_primitive_emissivities(np.full(12, 0.5, np.float32))
    _, inside = q.run_energy_balance_cpu(scene, 4096, 8, 1, None, None, 0.0)
    np.testing.assert_allclose(inside, SIGMA * 320.0**4, rtol=3e-3)
    # Black walls reflect nothing: every sample ray ends where it hits, so the sum has no noise.
    scene.set_primitive_emissivities(np.full(12, 1.0, np.float32))
    _, inside = q.run_energy_balance_cpu(scene, 16, 8, 1, None, None, 0.0)
    np.testing.assert_allclose(inside, SIGMA * 320.0**4, rtol=1e-5)


def test_one_bounce_reflection_of_a_sunlit_floor(q):
    # A downward-facing ceiling above a sunlit floor of albedo 0.5: the ceiling's lower face sees the floor.
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1, [0.5])
    v, f = quad(0.0, 200.0)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    v, f = quad(1.0, 1.0)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    scene.build()
    albedo = np.array([0.5, 0.5, 0.0, 0.0], np.float32)
    _, bottom = q.run_energy_balance_cpu(scene, 4096, 8, 0, [1000.0], None, 0.0, 0.0, 0.0, 1.0, True, albedo)
    # The floor leaves 0.5 / pi * 1000 toward the whole lower hemisphere (its sun visibility is tested
    # at its triangles' centroids, far from the ceiling's shadow).
    assert bottom[2:] == pytest.approx(500.0, rel=0.02)


@pytest.mark.parametrize("band_type", [0, 1])
def test_no_samples_is_refused_and_one_sided_runs(q, band_type):
    scene = plane_scene(q)
    with pytest.raises(ValueError, match="^n_samples must be at least 1"):
        q.run_energy_balance_cpu(scene, 0, 8, band_type, [1000.0], [10.0], 50.0, two_sided=True)
    top, bottom = q.run_energy_balance_cpu(scene, 8, 8, band_type, [1000.0], [10.0], 50.0, two_sided=False)
    assert top.shape == (2,) and bottom.shape == (0,) and top.dtype == np.float32


def test_empty_scene_returns_empty_arrays(q):
    top, bottom = q.run_energy_balance_cpu(q.EmbreeSceneManager())
    assert top.shape == (0,) and bottom.shape == (0,)


def test_empty_sun_array_means_no_sun(q):
    scene = plane_scene(q)
    a = q.run_energy_balance_cpu(scene, 8, 8, 0, None, [10.0])[0]
    b = q.run_energy_balance_cpu(scene, 8, 8, 0, np.zeros(0), [10.0])[0]
    np.testing.assert_array_equal(a, b)


def test_unbuilt_scene_is_refused(q):
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1)
    v, f = quad()
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    with pytest.raises(RuntimeError, match="^Embree: build the scene before energy-balance transport$"):
        q.run_energy_balance_cpu(scene)


@pytest.mark.parametrize("key", ["sw_albedos", "sw_reflectance", "sw_back_reflectance", "sw_transmittance"])
@pytest.mark.parametrize("length", [1, 3])
def test_single_band_per_primitive_arrays_must_match_the_scene(q, key, length):
    with pytest.raises(ValueError, match=f"^{key} must hold one value per primitive$"):
        q.run_energy_balance_cpu(plane_scene(q), 4, **{key: np.full(length, 0.3, np.float32)})


def multiband(q, scene, **kwargs):
    out = q.run_energy_balance_multiband_cpu(scene, **kwargs)
    assert out["_execution"] == {"backend": "embree", "workflow": "radiation_field_process",
                                 "executor": "embree.cpu.radiation_field_process", "native": True}
    return out["payload"]


def test_multiband_upward_plane_per_band(q):
    scene = plane_scene(q)
    sx, sy, sz = sun_direction(40.0)
    sun = np.array([1000.0, 500.0, 0.0], np.float32)
    sky = np.array([10.0, 20.0, 30.0], np.float32)
    top, bottom, sunlit = multiband(q, scene, n_bands=3, n_samples=16, sun_irradiance=sun, sky_diffuse_radiance=sky,
                                    sun_dir_x=sx, sun_dir_y=sy, sun_dir_z=sz)
    assert top.shape == (3, 2) and bottom.shape == (3, 2) and sunlit.shape == (2,)
    np.testing.assert_allclose(top, (sun * sz + np.pi * sky)[:, None].repeat(2, 1), rtol=1e-5)
    np.testing.assert_allclose(bottom, (np.pi * sky)[:, None].repeat(2, 1), rtol=1e-5)
    np.testing.assert_allclose(sunlit, 1.0, rtol=1e-6)


def test_multiband_directional_table_wins_over_the_uniform_sky(q):
    scene = plane_scene(q)
    table = np.broadcast_to(np.array([7.0, 9.0], np.float32)[:, None, None], (2, 16, 32)).copy()
    top, _, sunlit = multiband(q, scene, n_bands=2, n_samples=8, sky_diffuse_radiance=[100.0, 100.0],
                               sky_directional_table=table, two_sided=False)
    np.testing.assert_allclose(top[:, 0], np.pi * np.array([7.0, 9.0]), rtol=1e-5)
    assert not sunlit.any()  # no sun given


def test_multiband_uses_the_scenes_sky_when_none_is_given(q):
    scene = plane_scene(q)
    scene.upload_spectral_params(np.array([0.2, 11.0, 13.0], np.float32))
    scene.set_sky(1)
    top, bottom, _ = multiband(q, scene, n_bands=2, n_samples=8, two_sided=False)
    np.testing.assert_allclose(top[:, 0], np.pi * np.array([11.0, 13.0]), rtol=1e-5)
    assert bottom.shape == (0, 0)


def test_multiband_depth_zero_sees_only_the_sky_directly(q):
    scene = box_scene(q)
    top, bottom, _ = multiband(q, scene, n_bands=1, n_samples=8, max_depth=0, sky_diffuse_radiance=[50.0],
                               sw_albedos=np.full(12, 1.0, np.float32))
    np.testing.assert_allclose(top, np.pi * 50.0, rtol=1e-5)  # outer faces see the open sky
    assert not bottom.any()  # inner faces see only walls


def test_multiband_white_closed_box_lets_no_light_in(q):
    # Albedo 1 everywhere: outer faces gather sun and sky, inner faces only walls that never see light.
    # (Sample points within the 1e-4 ray offset of an edge may leak a little, hence the tolerance.)
    top, bottom, _ = multiband(q, box_scene(q), n_bands=2, n_samples=64, max_depth=50, sun_irradiance=[100.0, 100.0],
                               sky_diffuse_radiance=[5.0, 5.0], sw_albedos=np.ones(24, np.float32))
    assert bottom.mean() < 1e-2 * top.mean()
    assert top.min() > np.pi * 5.0 / 2  # every outer face sees at least half the sky


def test_multiband_split_optics_transmit_through_a_leaf_layer(q):
    # A leaf layer above a black floor: the floor's top face receives the light the layer transmits.
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1)
    v, f = quad(0.0, 200.0)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    v, f = quad(1.0, 200.0)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    scene.build()
    P = 4
    reflectance = np.zeros((1, P), np.float32)
    transmittance = np.array([[0.0, 0.0, 0.9, 0.9]], np.float32)  # cut to 1 - 0.3 = 0.7 on the leaf
    reflectance[0, 2:] = 0.3
    top, _, _ = multiband(q, scene, n_bands=1, n_samples=8192, max_depth=4, sky_diffuse_radiance=[100.0],
                          sw_reflectance=reflectance, sw_back_reflectance=reflectance,
                          sw_transmittance=transmittance, two_sided=False)
    assert top[0, 0] == pytest.approx(0.7 * np.pi * 100.0, rel=0.04)  # about 5 standard errors
    assert top[0, 2] == pytest.approx(np.pi * 100.0, rel=1e-4)


@pytest.mark.parametrize("kwargs, message", [
    ({"n_bands": 65}, "n_bands must be between 0 and 64"),
    ({"n_bands": -1}, "n_bands must be between 0 and 64"),
    ({"sun_irradiance": [1.0, 2.0]}, "sun_irradiance must hold n_bands values"),
    ({"sky_diffuse_radiance": [1.0] * 4}, "sky_diffuse_radiance must hold n_bands values"),
    ({"sky_directional_table": np.ones((3, 16, 31))}, "sky_directional_table must hold n_bands * 16 * 32 values"),
    ({"sw_albedos": np.ones(5)}, "sw_albedos must hold n_bands * n_primitives values"),
    ({"sw_reflectance": np.ones(7)}, "sw_reflectance must hold n_bands * n_primitives values"),
    ({"sw_back_reflectance": np.ones((3, 3))}, "sw_back_reflectance must hold n_bands * n_primitives values"),
    ({"sw_transmittance": np.ones(1)}, "sw_transmittance must hold n_bands * n_primitives values"),
])
def test_multiband_arrays_must_match_bands_and_primitives(q, kwargs, message):
    args = {"n_bands": 3, "n_samples": 2, **kwargs}
    with pytest.raises(ValueError, match="^" + message.replace("*", r"\*") + "$"):
        q.run_energy_balance_multiband_cpu(plane_scene(q), **args)


def test_multiband_accepts_empty_arrays_as_absent_and_zero_bands(q):
    scene = plane_scene(q)
    top, bottom, sunlit = multiband(q, scene, n_bands=2, n_samples=2, sun_irradiance=np.zeros(0),
                                    sw_albedos=np.zeros(0))
    assert top.shape == (2, 2) and not sunlit.any()
    top, bottom, sunlit = multiband(q, scene, n_bands=0, n_samples=2)
    assert top.shape == (0, 2) and sunlit.tolist() == [0.0, 0.0]


def test_multiband_scene_sky_must_hold_the_runs_bands(q):
    scene = plane_scene(q)
    scene.upload_spectral_params(np.array([0.2, 11.0], np.float32))
    scene.set_sky(1)
    assert multiband(q, scene, n_bands=1, n_samples=2)[0].shape == (1, 2)
    with pytest.raises(ValueError, match="^the scene's uniform sky does not hold 2 bands in the spectral table$"):
        q.run_energy_balance_multiband_cpu(scene, 2, 2)
    multiband(q, scene, n_bands=2, n_samples=2, sky_diffuse_radiance=[1.0, 1.0])  # its own sky: no scene sky read
