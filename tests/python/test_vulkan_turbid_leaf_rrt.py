"""Vulkan turbid-leaf reverse transport against the CPU run on the same scenes: the exact direct-only values,
Beer's law for the sunlit probability inside a medium, the argument checks and any array layout."""
import numpy as np
import pytest

from cross_backend_scenes import box_mesh, square_mesh
from process_requests import NO_NORMALS, quad
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

EXECUTION = {"backend": "vulkan", "workflow": "radiation_field_process",
             "executor": "vulkan.ray_query.turbid_leaf_rrt", "native": True}


def medium_scenes(q, context, density, depth, surface=None):
    """CPU and Vulkan twins: a horizontal boundary of one spherical-G medium at height `depth` above the
    origin; optionally a surface (material type, params) half-way up inside it."""
    scenes = [q.EmbreeSceneManager(), q.VulkanSceneManager(context, TRACE_SHADER)]
    for scene in scenes:
        boundary = scene.add_material(0, -1, [0.0])
        meshes = [(quad(depth, 100.0), boundary)]
        if surface is not None:
            meshes.append((quad(depth / 2, 100.0), scene.add_material(surface[0], -1, list(surface[1]))))
        for (v, f), material in meshes:
            mesh = scene.add_mesh(v, NO_NORMALS, f, material)
            if isinstance(scene, q.EmbreeSceneManager):
                scene.add_instance(mesh)
            else:
                scene.add_instance(mesh, 0.0, 0.0, 0.0)
        scene.set_optical_turbid_media(np.float32([density]), np.int32([0]), np.int32([1]), np.float32([0.1]),
                                       np.int32([0] + ([-1] if surface is not None else [])))
        scene.build()
    return scenes


def leaf_arrays(n, bands=1, sun=1000.0, sky=0.0):
    return dict(positions=np.zeros((n, 3), np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.zeros(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=bands,
                sun_irradiance=np.full(bands, sun, np.float32), sky_diffuse_radiance=np.full(bands, sky, np.float32),
                medium_reflectance=np.zeros((1, bands), np.float32),
                medium_back_reflectance=np.zeros((1, bands), np.float32),
                medium_transmittance=np.zeros((1, bands), np.float32),
                instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32))


def assert_same_expectation(a, b):
    error = np.sqrt(a.var(ddof=1) / a.size + b.var(ddof=1) / b.size)
    assert abs(a.mean() - b.mean()) <= 4.0 * error + 1e-3 * abs(a.mean()), (a, b)


def both(q, cpu, gpu, **args):
    c = q.run_turbid_leaf_rrt_cpu(cpu, **args)["payload"]
    out = gpu.run_turbid_leaf_rrt_gpu(**args)
    assert out["_execution"] == EXECUTION
    return c, out["payload"]


DIRECT_ONLY = [  # (surface half-way up, leaf area density, top irradiance, sunlit probability)
    (None, 0.8, 1000.0 * np.exp(-0.4 * 2.0), np.exp(-0.4 * 2.0)),
    ((13, [0.3, 0.4]), 0.0, 400.0 + 400.0, 0.0),  # the leaf's transmitted sun, direct and seen from below
    ((0, [0.3]), 0.0, 0.0, 0.0),  # an opaque surface blocks the sun and shows its dark underside
]


@pytest.mark.parametrize("surface, density, top, sunlit", DIRECT_ONLY)
def test_direct_only_values_equal_the_cpu(q, vk_context, surface, density, top, sunlit):
    # Black leaves, black sky, one path segment: every estimate is exact.
    cpu, gpu = medium_scenes(q, vk_context, density, 2.0, surface)
    c, g = both(q, cpu, gpu, rays_per_sample=2, max_depth=1, **leaf_arrays(3, bands=2))
    for c_value, g_value in zip(c, g):
        np.testing.assert_allclose(g_value, c_value, rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(g[0], top, rtol=1e-5, atol=1e-3)
    np.testing.assert_allclose(g[4], sunlit, rtol=1e-5)
    np.testing.assert_allclose(g[2], 1000.0 if surface is None else 0.0)
    assert not g[1].any() and not g[3].any()
    assert g[0].shape == (2, 3) and g[4].shape == (3,) and g[0].dtype == np.float32


def test_sky_only_escaping_rays_give_pi_times_the_sky(q, vk_context):
    cpu, gpu = medium_scenes(q, vk_context, 0.0, 2.0)
    args = leaf_arrays(2, bands=2, sun=0.0, sky=10.0)
    args["sky_diffuse_radiance"] = np.float32([10.0, 20.0])
    c, g = both(q, cpu, gpu, rays_per_sample=8, **args)
    np.testing.assert_allclose(g[0], np.float32([[10.0] * 2, [20.0] * 2]) * np.pi, rtol=1e-5)
    np.testing.assert_allclose(g[1], c[1], rtol=1e-5)


@pytest.mark.parametrize("density, depth", [(0.5, 1.0), (1.2, 2.0)])
def test_sunlit_probability_in_a_medium_box_is_the_cpus_beer_law(q, vk_context, density, depth):
    cpu, gpu = medium_scenes(q, vk_context, density, depth)
    args = leaf_arrays(8)
    args["medium_reflectance"][:] = 0.3
    args["medium_transmittance"][:] = 0.2
    c, g = both(q, cpu, gpu, rays_per_sample=32, max_depth=4, **args)
    expected = np.exp(-0.5 * density * depth)
    np.testing.assert_allclose(g[4], expected, rtol=1e-4)
    np.testing.assert_allclose(g[4], c[4], rtol=1e-4)
    # Scattered light: the two Monte Carlo estimates agree within four standard errors of their
    # difference, each error taken from the spread of the per-sample estimates.
    for side in (0, 1):
        assert_same_expectation(c[side][0], g[side][0])


def test_strided_and_fortran_inputs_give_the_contiguous_result(q, vk_context):
    _, gpu = medium_scenes(q, vk_context, 0.8, 1.0)
    args = leaf_arrays(3)
    plain = gpu.run_turbid_leaf_rrt_gpu(rays_per_sample=2, **args)["payload"]
    wide = np.zeros((3, 6), np.float32)
    wide[:, ::2] = args["positions"]
    args["positions"] = wide[:, ::2]
    args["normals"] = np.asfortranarray(args["normals"])
    args["medium_ids"] = np.zeros(6, np.int64)[::2]
    strided = gpu.run_turbid_leaf_rrt_gpu(rays_per_sample=2, **args)["payload"]
    for a, b in zip(plain, strided):
        np.testing.assert_array_equal(a, b)


def test_no_samples_give_empty_results(q, vk_context):
    _, gpu = medium_scenes(q, vk_context, 0.8, 1.0)
    args = leaf_arrays(0)
    args["sun_irradiance"] = np.zeros(5, np.float32)  # not checked without samples
    out = gpu.run_turbid_leaf_rrt_gpu(**args)["payload"]
    assert [a.shape for a in out] == [(1, 0)] * 4 + [(0,)]


BAD_ARGUMENTS = [
    (dict(positions=np.zeros((2, 2), np.float32)), RuntimeError, "positions must have shape \\[n_leaf_samples, 3\\]"),
    (dict(normals=np.zeros((3, 3), np.float32)), RuntimeError, "normals must have the same \\[n_leaf_samples, 3\\]"),
    (dict(medium_ids=np.zeros(3, np.int32)), RuntimeError, "medium_ids must have shape \\[n_leaf_samples\\]"),
    (dict(instance_ids=np.zeros(1, np.int32)), RuntimeError, "instance_ids must have shape \\[n_leaf_samples\\]"),
    (dict(active_medium_offsets=np.zeros(2, np.int32)), RuntimeError,
     "active_medium_offsets must have shape \\[n_leaf_samples \\+ 1\\]"),
    (dict(n_bands=0), RuntimeError, "n_bands must be positive"),
    (dict(sky_directional_table=np.zeros((1, 16, 31), np.float32)), RuntimeError,
     "sky_directional_table must have shape \\[n_bands, 16, 32\\]"),
    (dict(n_bands=33), ValueError, "supports 1 to 32 bands"),
    (dict(rays_per_sample=0), ValueError, "rays_per_sample must be positive"),
    (dict(max_depth=0), ValueError, "max_depth must be positive"),
    (dict(medium_transmittance=np.zeros(2, np.float32)), ValueError, "medium optics must be \\[n_media \\* n_bands\\]"),
    (dict(sun_irradiance=np.zeros(2, np.float32)), ValueError, "sun/sky arrays must match n_bands"),
    (dict(instance_emissivity=np.zeros(3, np.float32)), ValueError, "instance_emissivity must have \\[num_instances\\]"),
    (dict(sun_dir_z=0.0), ValueError, "sun direction must be non-zero"),
    (dict(medium_ids=np.int32([0, 1])), ValueError, "medium_ids must be -1 or an optical turbid medium"),
    (dict(active_medium_offsets=np.int32([0, 0, 1])), ValueError, "active_medium_offsets must start at 0 or more"),
    # The scene checks the active arrays against each other, not the binding.
    (dict(active_medium_ids=np.int32([0]), active_instance_ids=np.zeros(0, np.int32)), ValueError,
     "^Vulkan turbid leaf RRT active medium/instance id arrays must match$"),
]


@pytest.mark.parametrize("change, error, message", BAD_ARGUMENTS)
def test_argument_checks(q, vk_context, change, error, message):
    _, gpu = medium_scenes(q, vk_context, 0.8, 1.0)
    args = dict(leaf_arrays(2), rays_per_sample=1)
    args.update(change)
    with pytest.raises(error, match=message):
        gpu.run_turbid_leaf_rrt_gpu(**args)


def test_no_samples_give_an_empty_result_whatever_the_active_arrays(q, vk_context):
    _, gpu = medium_scenes(q, vk_context, 0.8, 1.0)
    args = dict(leaf_arrays(0, bands=2), active_medium_ids=np.int32([0, 0]), active_instance_ids=np.int32([0]))
    out = gpu.run_turbid_leaf_rrt_gpu(**args)
    assert out["_execution"] == EXECUTION
    assert [a.shape for a in out["payload"]] == [(2, 0)] * 4 + [(0,)]



def slab_on_ground_scenes(q, context, density, depth, ground_half=50.0):
    """CPU and Vulkan twins: a black ground at z = 0 reaching `ground_half` from the origin and a 100 m wide
    box of spherical-G leaves whose bottom face lies on it."""
    scenes = [q.EmbreeSceneManager(), q.VulkanSceneManager(context, TRACE_SHADER)]
    h = ground_half
    for scene in scenes:
        ground = scene.add_mesh(*square_mesh((-h, -h), (h, h), 0.0), scene.add_material(0, -1, [0.0]))
        box = scene.add_mesh(*box_mesh((-50.0, -50.0, 0.0), (50.0, 50.0, depth)), scene.add_material(0, -1, [0.0]))
        placed = (0.0, 0.0, 0.0) if isinstance(scene, q.VulkanSceneManager) else ()
        scene.add_instance(ground, *placed)
        scene.add_instance(box, *placed)
        scene.set_optical_turbid_media(np.float32([density]), np.int32([0]), np.int32([1]), np.float32([0.1]),
                                       np.int32([-1, 0]))
        scene.build()
    return scenes


def e3(x):
    """The exponential integral E3(x) = int_0^1 mu exp(-x / mu) dmu."""
    mu = np.linspace(1e-9, 1.0, 400001)
    return np.trapezoid(mu * np.exp(-x / mu), mu)


@pytest.mark.parametrize("ground, rays", [(50.0, 512), (3000.0, 2048)], ids=["slab-wide", "kilometres"])
def test_slab_resting_on_a_black_ground_lets_no_light_up_through_it(q, vk_context, ground, rays):
    # Black leaves and ground under a zenith sun and a uniform sky: no path reaches a leaf from below (the
    # ground meets every ray that leaves through the bottom face), and from above the sun and the sky come
    # through the leaves above it only: E exp(-tau) + 2 pi L E3(tau), tau = 0.5 LAD (depth - z). A ground
    # kilometres wide puts the distances of the two coincident faces float steps apart; about one bottom ray
    # in a thousand passed between them, so that case takes enough rays to see it.
    density, depth, sun, sky = 1.0, 2.0, 1000.0, 1.0
    cpu, gpu = slab_on_ground_scenes(q, vk_context, density, depth, ground)
    positions = np.float32([(x, y, z) for x, y in [(0.0, 0.0), (3.0, -7.0), (-20.0, 11.0)] for z in (0.5, 1.5)])
    n = len(positions)
    args = dict(leaf_arrays(n, sun=sun, sky=sky), positions=positions, instance_ids=np.ones(n, np.int32),
                rays_per_sample=rays, max_depth=4, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    c, g = both(q, cpu, gpu, **args)
    assert not g[1].any() and not c[1].any(), (c[1], g[1])
    for z in (0.5, 1.5):
        tau = 0.5 * density * (depth - z)
        expected = sun * np.exp(-tau) + 2.0 * np.pi * sky * e3(tau)
        rows = positions[:, 2] == z
        assert_same_expectation(c[0][0][rows], g[0][0][rows])
        # Each ray adds pi L or nothing to the sky part: its error is at most pi L / (2 sqrt(rays)).
        bound = 4.0 * np.pi * sky / (2.0 * np.sqrt(rays * rows.sum()))
        for top in (c[0][0][rows], g[0][0][rows]):
            assert abs(top.mean() - expected) <= bound, (top, expected)
