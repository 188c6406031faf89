"""Turbid-leaf reverse radiative transfer on the CPU: sun transmittance through optical turbid media,
direct and diffuse irradiance of virtual leaves, and the refusal of inconsistent inputs."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, quad


def medium_scene(q, density, depth, extra_surface=None):
    """A horizontal boundary of one spherical-G medium at height `depth` above the origin; optionally a
    second surface (material type, params, spectral block) half-way up."""
    scene = q.EmbreeSceneManager()
    boundary = scene.add_material(0, -1)
    v, f = quad(depth, 100.0)
    instance = scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, boundary))
    media_of_materials = [0]
    if extra_surface is not None:
        kind, params = extra_surface
        material = scene.add_material(kind, -1, params)
        v, f = quad(depth / 2, 100.0)
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
        media_of_materials.append(-1)
    scene.set_optical_turbid_media(np.float32([density]), np.int32([0]), np.int32([1]), np.float32([0.1]),
                                   np.int32(media_of_materials))
    scene.build()
    return scene, instance


def leaf_arrays(n, instance, bands=1, medium=0):
    return dict(positions=np.zeros((n, 3), np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                medium_ids=np.full(n, medium, np.int32), instance_ids=np.full(n, instance, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=bands,
                sun_irradiance=np.full(bands, 1000.0, np.float32), sky_diffuse_radiance=np.zeros(bands, np.float32),
                medium_reflectance=np.zeros((1, bands), np.float32),
                medium_back_reflectance=np.zeros((1, bands), np.float32),
                medium_transmittance=np.zeros((1, bands), np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32))


def rrt(q, scene, **kwargs):
    out = q.run_turbid_leaf_rrt_cpu(scene, **kwargs)
    assert out["_execution"] == {"backend": "embree", "workflow": "radiation_field_process",
                                 "executor": "embree.cpu.turbid_leaf_rrt", "native": True}
    return out["payload"]


@pytest.mark.parametrize("density, depth", [(0.5, 1.0), (1.2, 2.0), (3.0, 0.5)])
def test_sunlit_probability_under_a_zenith_sun_is_beer_lambert_with_g_one_half(q, density, depth):
    scene, instance = medium_scene(q, density, depth)
    top, bottom, direct_top, direct_bottom, sunlit = rrt(q, scene, rays_per_sample=4, **leaf_arrays(2, instance))
    path = depth  # the sun walk starts at the sample, wherever it lies
    expected = np.exp(-0.5 * density * path)
    np.testing.assert_allclose(sunlit, expected, rtol=1e-4)
    np.testing.assert_allclose(direct_top, 1000.0, rtol=1e-6)  # conditional: not attenuated
    np.testing.assert_allclose(top, 1000.0 * expected, rtol=1e-4)  # black leaves, black sky: direct part only
    assert not bottom.any() and not direct_bottom.any()


def test_leaf_on_the_sun_path_transmits_only_its_transmittance(q):
    scene, instance = medium_scene(q, 0.0, 2.0, extra_surface=(13, [0.3, 0.4]))
    args = leaf_arrays(1, instance)
    top, _, direct_top, _, sunlit = rrt(q, scene, rays_per_sample=2, max_depth=0, **args)
    np.testing.assert_allclose(top, 400.0, rtol=1e-5)  # with no ray segments only the direct part remains
    assert direct_top[0, 0] == 0.0 and sunlit[0] == 0.0
    # Every upward ray meets the leaf, whose lower side shows the transmitted sun: tau E / pi.
    top = rrt(q, scene, rays_per_sample=2, max_depth=1, **args)[0]
    np.testing.assert_allclose(top, 400.0 + 400.0, rtol=1e-5)


def test_opaque_surface_on_the_sun_path_blocks_the_direct_sun(q):
    scene, instance = medium_scene(q, 0.0, 2.0, extra_surface=(0, [0.3]))
    top, _, direct_top, _, sunlit = rrt(q, scene, rays_per_sample=2, **leaf_arrays(1, instance))
    assert top[0, 0] == 0.0 and direct_top[0, 0] == 0.0 and sunlit[0] == 0.0


def test_sky_only_escaping_rays_give_pi_times_the_sky(q):
    scene, instance = medium_scene(q, 0.0, 2.0)
    args = leaf_arrays(3, instance, bands=2)
    args["sun_irradiance"] = np.zeros(2, np.float32)
    args["sky_diffuse_radiance"] = np.float32([10.0, 20.0])
    top, bottom, _, _, sunlit = rrt(q, scene, rays_per_sample=16, **args)
    assert top.shape == (2, 3) and sunlit.shape == (3,)
    np.testing.assert_allclose(top, np.float32([[10.0] * 3, [20.0] * 3]) * np.pi, rtol=1e-5)
    np.testing.assert_allclose(bottom, top, rtol=1e-5)  # nothing below the leaves either
    assert not sunlit.any()  # no sun in band 0


def test_many_small_sky_terms_add_up_on_top_of_the_sun(q):
    # An empty medium: every ray escapes to the sky, so the top is E + pi L exactly. Each ray adds
    # pi L / rays, here about half a float step of the sun's 1000, which single-precision sums round up.
    scene, instance = medium_scene(q, 0.0, 2.0)
    args = leaf_arrays(1, instance)
    args["sky_diffuse_radiance"] = np.float32([1.0])
    top = rrt(q, scene, rays_per_sample=100_000, **args)[0]
    np.testing.assert_allclose(top, 1000.0 + np.pi, rtol=1e-6)


def test_flipped_normals_swap_top_and_bottom(q):
    scene, instance = medium_scene(q, 0.8, 1.0)
    args = leaf_arrays(1, instance)
    up = rrt(q, scene, rays_per_sample=2, **args)
    args["normals"] = np.float32([[0, 0, -1]])
    down = rrt(q, scene, rays_per_sample=2, **args)
    assert up[0][0, 0] == down[1][0, 0] and up[2][0, 0] == down[3][0, 0]


@pytest.mark.parametrize("rays", [0, -3])
def test_fewer_than_one_ray_is_refused(q, rays):
    scene, instance = medium_scene(q, 0.8, 1.0)
    with pytest.raises(ValueError, match="rays_per_sample must be at least 1"):
        rrt(q, scene, rays_per_sample=rays, **leaf_arrays(2, instance))


def test_no_depth_gives_the_direct_part(q):
    scene, instance = medium_scene(q, 0.8, 1.0)
    args = leaf_arrays(2, instance)
    args["sky_diffuse_radiance"] = np.float32([50.0])
    top, _, direct_top, _, _ = rrt(q, scene, rays_per_sample=8, max_depth=0, **args)
    np.testing.assert_array_equal(top, direct_top * np.exp(-0.5 * 0.8 * 1.0).astype(np.float32))


def test_thermal_mode_without_emitters_gives_nothing(q):
    scene, instance = medium_scene(q, 1.0, 1.0)
    args = leaf_arrays(2, instance)
    args["sun_irradiance"] = np.zeros(1, np.float32)
    out = rrt(q, scene, rays_per_sample=8, thermal_mode=True, **args)
    assert not any(a.any() for a in out)
    args["instance_lw_radiance"], args["instance_emissivity"] = np.float32([30.0]), np.float32([1.0])
    top = rrt(q, scene, rays_per_sample=8, thermal_mode=True, **args)[0]
    assert top[0, 0] > 0  # the emitting medium's leaves now glow


@pytest.mark.parametrize("change, error, message", [
    ({"positions": np.zeros((2, 2))}, RuntimeError, "positions must have shape [n_leaf_samples, 3]"),
    ({"normals": np.zeros((3, 3))}, RuntimeError, "normals must have the same [n_leaf_samples, 3] shape"),
    ({"medium_ids": np.zeros(3, np.int32)}, RuntimeError, "medium_ids must have shape [n_leaf_samples]"),
    ({"instance_ids": np.zeros((2, 1), np.int32)}, RuntimeError, "instance_ids must have shape [n_leaf_samples]"),
    ({"active_medium_offsets": np.zeros(2, np.int32)}, RuntimeError,
     "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    ({"n_bands": 0}, RuntimeError, "n_bands must be positive"),
    ({"sky_directional_table": np.zeros((1, 32, 16))}, RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    ({"active_instance_ids": np.zeros(1, np.int32)}, ValueError,
     "Turbid leaf RRT active medium/instance id arrays must match"),
    ({"sun_irradiance": np.ones(2, np.float32)}, ValueError, "sun_irradiance must hold n_bands values"),
    ({"sky_diffuse_radiance": np.ones(3, np.float32)}, ValueError, "sky_diffuse_radiance must hold n_bands values"),
    ({"medium_transmittance": np.ones((2, 1), np.float32)}, ValueError,
     "medium_transmittance must hold n_media * n_bands values"),
    ({"thermal_mode": True, "instance_emissivity": np.ones(2, np.float32)}, ValueError,
     "instance_emissivity must hold one value per instance"),
    ({"medium_ids": np.int32([0, 1])}, ValueError, "medium_ids must be -1 or an optical turbid medium of the scene"),
    ({"medium_ids": np.int32([-2, 0])}, ValueError, "medium_ids must be -1 or an optical turbid medium of the scene"),
    ({"instance_ids": np.int32([0, 1])}, ValueError, "instance_ids must be -1 or an instance of the scene"),
    ({"active_medium_offsets": np.int32([0, 2, 1])}, ValueError,
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"),
    ({"active_medium_offsets": np.int32([-1, 0, 0])}, ValueError,
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"),
    ({"active_medium_offsets": np.int32([0, 1, 3])}, ValueError,
     "active_medium_offsets must start at 0 or more, never decrease and end inside the active arrays"),
    ({"active_medium_ids": np.int32([0, 4]), "active_instance_ids": np.int32([0, 0])}, ValueError,
     "active_medium_ids must be optical turbid media of the scene"),
    ({"active_medium_ids": np.int32([0, 0]), "active_instance_ids": np.int32([0, 7])}, ValueError,
     "active_instance_ids must be -1 or instances of the scene"),
    ({"n_bands": 2**30, "sun_irradiance": np.zeros(0, np.float32), "sky_diffuse_radiance": np.zeros(0, np.float32),
      "medium_reflectance": np.zeros(0, np.float32), "medium_back_reflectance": np.zeros(0, np.float32),
      "medium_transmittance": np.zeros(0, np.float32)}, ValueError,
     "Turbid leaf RRT n_samples * n_bands must stay below 2^31"),
    ({"positions": np.float32([[0, 0, 0], [0, np.nan, 0]])}, ValueError,
     "Turbid leaf RRT positions must be finite and at most 1e9 in magnitude"),
    ({"positions": np.float32([[0, 0, 0], [0, 1e30, 0]])}, ValueError,
     "Turbid leaf RRT positions must be finite and at most 1e9 in magnitude"),
    ({"normals": np.float32([[0, 0, 1], [0, 0, 0]])}, ValueError,
     "Turbid leaf RRT normals must be finite and nonzero"),
    ({"normals": np.float32([[0, 0, 1], [np.inf, 0, 1]])}, ValueError,
     "Turbid leaf RRT normals must be finite and nonzero"),
    ({"sun_dir_x": float("nan")}, ValueError, "Turbid leaf RRT sun direction must be finite"),
])
def test_inconsistent_inputs_are_refused_before_any_work(q, change, error, message):
    scene, instance = medium_scene(q, 1.0, 1.0)
    args = leaf_arrays(2, instance)
    args["active_medium_ids"] = np.zeros(2, np.int32)
    args["active_instance_ids"] = np.zeros(2, np.int32)
    args.update(change)
    with pytest.raises(error) as info:
        q.run_turbid_leaf_rrt_cpu(scene, rays_per_sample=1, **args)
    assert str(info.value) == message


def test_zero_sun_direction_drops_every_sun_term(q):
    scene, instance = medium_scene(q, 1.0, 1.0)
    args = leaf_arrays(2, instance)
    args["sky_diffuse_radiance"] = np.float32([50.0])
    out = rrt(q, scene, rays_per_sample=4, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0, **args)
    top, bottom, direct_top, direct_bottom, sunlit = out
    assert all(np.isfinite(a).all() for a in out)
    assert not direct_top.any() and not direct_bottom.any() and not sunlit.any()
    # Black leaves under a uniform sky: at most pi times the sky, nothing of the sun.
    assert (top <= np.float32(np.pi * 50.0) * (1 + 1e-6)).all() and (bottom == 0).all()


def test_active_lists_replace_the_sample_medium(q):
    scene, instance = medium_scene(q, 1.0, 1.0)
    args = leaf_arrays(2, instance, medium=-1)  # no medium of their own ...
    args["active_medium_offsets"] = np.int32([0, 1, 1])  # ... but sample 0 lies in the medium
    args["active_medium_ids"], args["active_instance_ids"] = np.int32([0]), np.int32([instance])
    sunlit = rrt(q, scene, rays_per_sample=1, **args)[4]
    assert sunlit[0] == pytest.approx(np.exp(-0.5 * 1.0), rel=1e-4)
    assert sunlit[1] == 1.0


def test_unbuilt_scene_is_refused(q):
    scene = q.EmbreeSceneManager()
    v, f = quad(1.0)
    instance = scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, scene.add_material(0, -1)))
    scene.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.1]), np.int32([0]))
    with pytest.raises(RuntimeError, match="^Embree: build the scene before turbid leaf reverse transport$"):
        q.run_turbid_leaf_rrt_cpu(scene, rays_per_sample=1, **leaf_arrays(1, instance))
