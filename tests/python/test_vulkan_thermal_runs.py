"""Vulkan energy-balance transport and the coupled processes on it, against analytic values and the CPU
backend on the same scenes (Monte Carlo estimates: compared within their sampling error)."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, dynamic_request, energy_balance_request, plane_scene, quad
from vulkan_scenes import vulkan_plane_scene, vulkan_scene
from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT


def two_planes_cpu(q, albedo_params=(0.3, 0.3, 290.0)):
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1, list(albedo_params))
    for v, f in [quad(0.0, 2.0), quad(1.0, 1.0)]:
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, material))
    scene.build()
    return scene


def two_planes_gpu(q, context, albedo_params=(0.3, 0.3, 290.0)):
    return vulkan_scene(q, context, [quad(0.0, 2.0), quad(1.0, 1.0)], albedo_params)


@pytest.mark.parametrize("zenith", [0.0, 50.0])
def test_one_upward_plane_gets_the_direct_sun_and_the_open_sky(q, vk_context, zenith):
    scene = vulkan_plane_scene(q, vk_context)
    t = np.radians(zenith)
    top, bot = scene.run_energy_balance_gpu(0, 64, 800.0, 30.0, 0.0, np.sin(t), 0.0, np.cos(t), True)
    np.testing.assert_allclose(top, np.cos(t) * 800.0 + np.pi * 30.0, rtol=1e-5)
    np.testing.assert_allclose(bot, np.pi * 30.0, rtol=1e-5)
    top, bot = scene.run_energy_balance_gpu(1, 64, 0.0, 0.0, 100.0, 0.0, 0.0, 1.0, False)
    np.testing.assert_allclose(top, np.pi * 100.0, rtol=1e-5)
    assert bot.shape == (0,) and top.dtype == np.float32


@pytest.mark.parametrize("band_type", [0, 1])
def test_two_planes_agree_with_the_cpu_in_expectation(q, vk_context, band_type):
    cpu, gpu = two_planes_cpu(q), two_planes_gpu(q, vk_context)
    albedos = np.full(4, 0.3, np.float32)
    args = (800.0, 30.0, 100.0, 0.3, 0.2, 0.9, True)
    if band_type == 1:
        for s in (cpu, gpu):
            s.set_primitive_temperatures(np.float32([300.0, 300.0, 280.0, 280.0]))
    c_top, c_bot = q.run_energy_balance_cpu(cpu, 2048, 1, band_type, np.float32([args[0]]), np.float32([args[1]]),
                                            args[2], args[3], args[4], args[5], True, albedos)
    g_top, g_bot = gpu.run_energy_balance_gpu(band_type, 2048, *args, albedos)
    # Each face mean over its two triangles; the shadow of the upper plane is a binomial estimate
    # with about 1 % standard error per plane at 2048 samples.
    for c, g in [(c_top, g_top), (c_bot, g_bot)]:
        np.testing.assert_allclose(g.reshape(2, 2).mean(axis=1), c.reshape(2, 2).mean(axis=1), rtol=0.04)


def test_material_temperature_is_the_fallback_without_primitive_temperatures(q, vk_context):
    cpu, gpu = two_planes_cpu(q), two_planes_gpu(q, vk_context)
    c_top, c_bot = q.run_energy_balance_cpu(cpu, 2048, 1, 1, None, None, 0.0, 0.0, 0.0, 1.0, True)
    g_top, g_bot = gpu.run_energy_balance_gpu(1, 2048, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, True)
    # The lower plane sees the upper one's underside emit at the material's 290 K, and the other way round.
    # Its view factor of about 0.2 is a binomial estimate: 3 % standard error per plane at 2048 samples.
    assert g_top[:2].min() > 0.0 and g_bot[2:].min() > 0.0
    np.testing.assert_allclose(g_top.reshape(2, 2).mean(axis=1)[0], c_top.reshape(2, 2).mean(axis=1)[0], rtol=0.15)
    np.testing.assert_allclose(g_bot.reshape(2, 2).mean(axis=1)[1], c_bot.reshape(2, 2).mean(axis=1)[1], rtol=0.05)


def test_multiband_run_splits_more_than_32_bands(q, vk_context):
    scene = vulkan_plane_scene(q, vk_context)
    B = 33
    sun, sky = np.linspace(100, 900, B).astype(np.float32), np.linspace(1, 40, B).astype(np.float32)
    out = scene.run_energy_balance_multiband_gpu(B, 16, sun, sky, 0.0, 0.0, 1.0, False, max_depth=2)
    assert out["_execution"] == {"backend": "vulkan", "workflow": "radiation_field_process",
                                 "executor": "vulkan.ray_query.radiation_field_process", "native": True}
    top, bot, sunlit = out["payload"]
    assert top.shape == (B, 2) and bot.shape == (0, 0) and sunlit.shape == (2,)
    np.testing.assert_allclose(top, (sun + np.pi * sky)[:, None] * np.ones((1, 2)), rtol=1e-5)
    np.testing.assert_allclose(sunlit, 1.0, rtol=1e-6)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.run_energy_balance_gpu(2, 4, 0, 0, 0, 0, 0, 1, True), ValueError,
     "Vulkan energy balance band_type must be 0 or 1"),
    (lambda s: s.run_energy_balance_gpu(-1, 4, 0, 0, 0, 0, 0, 1, True), ValueError,
     "Vulkan energy balance band_type must be 0 or 1"),
    (lambda s: s.run_energy_balance_gpu(0, 0, 0, 0, 0, 0, 0, 1, True), ValueError,
     "Vulkan energy balance n_samples must be positive"),
    (lambda s: s.run_energy_balance_gpu(0, 4, 0, 0, 0, 0, 0, 1, True, np.ones(3, np.float32)), ValueError,
     "Vulkan energy balance albedos must have bands * n_primitives values"),
    (lambda s: s.run_energy_balance_gpu(0, 4, 0, 0, 0, 0, 0, 0, True), ValueError,
     "Vulkan energy balance sun direction must be non-zero"),
    (lambda s: s.run_energy_balance_multiband_gpu(0, 4, [], [], 0, 0, 1, True), ValueError,
     "Vulkan energy balance n_bands must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 4, [1], [1], 0, 0, 1, True, max_depth=0), ValueError,
     "Vulkan energy balance max_depth must be positive"),
    (lambda s: s.run_energy_balance_multiband_gpu(2, 4, [1], [1, 2], 0, 0, 1, True), ValueError,
     "Vulkan energy balance sun and sky arrays must match n_bands"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 4, [1], [1], 0, 0, 1, True,
                                                  sky_directional_table=np.zeros((1, 32, 16))), RuntimeError,
     "sky_directional_table must have shape [n_bands, 16, 32]"),
    (lambda s: s.run_energy_balance_multiband_gpu(1, 4, [1], [1], 0, 0, 1, True, sw_reflectance=np.ones(2)),
     ValueError, "Vulkan split optics must have bands * n_primitives values"),
])
def test_transport_refusals(q, vk_context, call, error, message):
    with pytest.raises(error, match=f"^{message.replace('[', '\\[').replace(']', '\\]').replace('*', '\\*')}$"):
        call(vulkan_plane_scene(q, vk_context))


def test_unbuilt_scene_is_refused(q, vk_context):
    from vulkan_support import TRACE_SHADER
    scene = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        scene.run_energy_balance_gpu(0, 4, 0, 0, 0, 0, 0, 1, True)


def test_energy_balance_process_converges_to_the_cpu_temperatures(q, vk_context):
    r = energy_balance_request(n=4, precomputed=False)
    r["primitive_material_ids"] = np.zeros(4, np.int32)
    r["material_sidedness"] = np.float32([2.0])
    r["n_samples"] = 2048
    cpu = q.execute_energy_balance_process_cpu(two_planes_cpu(q), r)["payload"]
    gpu_scene = two_planes_gpu(q, vk_context)
    out = q.execute_energy_balance_process_vulkan(gpu_scene, r)
    assert out["_execution"] == {"backend": "vulkan", "workflow": "energy_balance_process",
                                 "executor": "vulkan.slang.energy_balance_process", "native": True}
    gpu = out["payload"]
    assert list(gpu) == list(cpu)
    assert gpu["converged"] and gpu["element_converged"].tolist() == [1, 1, 1, 1]
    # Plane means: each triangle's temperature carries about 0.5 K of sampling noise at 2048 samples.
    plane_means = lambda t: t.reshape(2, 2).mean(axis=1)
    np.testing.assert_allclose(plane_means(gpu["temperature"]), plane_means(cpu["temperature"]), atol=1.0)
    np.testing.assert_allclose(plane_means(gpu["absorbed_shortwave"]), plane_means(cpu["absorbed_shortwave"]),
                               rtol=0.05)
    np.testing.assert_array_equal(gpu_scene.get_primitive_temperatures(), gpu["temperature"])


def test_dynamic_photosynthesis_converges_to_the_cpu_temperatures(q, vk_context):
    r = dynamic_request(n=4, conditional=True)
    r["n_samples"] = 2048
    r["active"] = np.uint8([1, 1, 1, 0])
    cpu = q.execute_photosynthesis_process_dynamic_cpu(two_planes_cpu(q), r)["payload"]
    out = q.execute_photosynthesis_process_dynamic_vulkan(two_planes_gpu(q, vk_context), r)
    assert out["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_dynamic"
    gpu = out["payload"]
    assert list(gpu) == list(cpu)
    np.testing.assert_allclose(gpu["temperature"], cpu["temperature"], atol=1.5)
    np.testing.assert_allclose(gpu["an"], cpu["an"], rtol=0.05)
    assert gpu["temperature"][3] == r["initial_temperature"][3] and gpu["element_converged"][3] == 0


def test_dynamic_element_of_emissivity_zero_exchanges_no_longwave(q, vk_context):
    r = dynamic_request()
    r["emissivity"] = np.float32([0.0, 0.97])
    p = q.execute_photosynthesis_process_dynamic_vulkan(vulkan_plane_scene(q, vk_context), r)["payload"]
    assert p["absorbed_longwave"][0] == 0.0 and p["emitted_longwave"][0] == 0.0
    np.testing.assert_allclose(p["net_radiation"][0], r["absorbed_shortwave"][0], rtol=1e-6)


@pytest.mark.parametrize("process", ["energy_balance", "dynamic"])
def test_failed_process_restores_the_scene_thermal_state(q, vk_context, process):
    scene = vulkan_plane_scene(q, vk_context)
    before = np.float32([0.3, 0.4]), np.float32([250.0, 260.0])
    scene.set_primitive_emissivities(before[0])
    scene.set_primitive_temperatures(before[1])
    # A mesh without instances leaves the element count but unbuilds the scene: the process sets the
    # request's emissivities, then its first transport fails.
    v, f = quad()
    scene.add_mesh(v, NO_NORMALS, f, 0)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        if process == "energy_balance":
            q.execute_energy_balance_process_vulkan(scene, energy_balance_request(precomputed=False))
        else:
            q.execute_photosynthesis_process_dynamic_vulkan(scene, dynamic_request())
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), before[0])
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), before[1])
