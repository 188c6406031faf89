"""Every stochastic run gives the same result for the same inputs: random streams follow the
sample, path, photon or primitive, never the worker or the scheduling. Each run below is
called twice on identically built scenes: the CPU returns the same bits; a Vulkan run may
form its sums by device atomics in another order, which changes only the last bits.
(The CPU runs at other worker counts: tests/cpp/test_reproducible_runs.cpp.)"""
import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from process_requests import dynamic_request, energy_balance_request
from vulkan_support import TRACE_SHADER

# Lavapipe compiles each program on first use, up to a minute and a half for the media programs.
pytestmark = pytest.mark.timeout(300, method="thread")

SCENE = SceneDescription(bands=2, ground=(0.2, 0.3), sun=(0.3, 0.2, 1.0), sky=(0.1, 0.05), tile=10.0, image=6,
                         view_zenith_deg=20.0, trunks=[((4.5, 4.5, 0.0), (5.5, 5.5, 3.0))],
                         leaf_clusters=[((2.5, 7.0, 3.0), 0.4, 12, 3)],
                         crowns=[Crown((1.0, 1.0, 3.0), (9.0, 9.0, 6.0), density=0.5, reflectance=(0.4, 0.3),
                                       transmittance=(0.3, 0.2))])
DIRECTIONS = np.float32([0.0, 0.0, 1.0, 0.5, 0.1, 0.85, -0.4, 0.0, 0.9])
HEIGHTS = np.float32([0.0, 3.0, 4.5, 6.0])
PULSES = dict(pulse_origins=(np.float32([0.0, 5.0, 30.0]) + np.outer(np.arange(12), [0.8, 0, 0])).astype(np.float32).ravel(),
              pulse_directions=np.tile(np.float32([0.05, 0.0, -1.0]) / np.float32(np.sqrt(1.0025)), 12),
              num_pulses=12, beam_half_angle_rad=0.01, beam_samples_per_dim=3, max_range=60.0, num_wavelengths=2)


def primitive_temperatures(scene):
    n = scene.n_primitives()
    scene.set_primitive_temperatures((280.0 + np.arange(n) % 7).astype(np.float32))
    return n


def leaf_samples(n=6):
    rng = np.random.default_rng(2)
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals[:, 2] = np.abs(normals[:, 2]) + 0.2
    return dict(positions=np.column_stack([rng.uniform(1.5, 8.5, (n, 2)), rng.uniform(3.2, 5.8, n)]).astype(np.float32),
                normals=normals, medium_ids=np.zeros(n, np.int32), instance_ids=np.full(n, 3, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=2, rays_per_sample=32, max_depth=6,
                sun_irradiance=np.float32([1.0, 0.8]), sky_diffuse_radiance=np.float32([0.1, 0.05]),
                medium_reflectance=np.float32([[0.4, 0.3]]), medium_back_reflectance=np.float32([[0.4, 0.3]]),
                medium_transmittance=np.float32([[0.3, 0.2]]), instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32), sun_dir_x=0.3, sun_dir_y=0.2, sun_dir_z=1.0)


def energy_request(n):
    r = energy_balance_request(n=n, precomputed=False)
    r.update(primitive_material_ids=np.zeros(n, np.int32), material_sidedness=np.float32([2.0]), n_samples=32,
             sun_dir_x=0.3, sun_dir_y=0.2)
    return r


def dynamic(n):
    return dict(dynamic_request(n=n), n_samples=32)


def multiband_args(n):
    return dict(n_bands=2, n_samples=32, max_depth=6, sun_irradiance=np.float32([800.0, 400.0]),
                sky_diffuse_radiance=np.float32([30.0, 10.0]), sky_directional_table=None, sun_dir_x=0.3,
                sun_dir_y=0.2, sun_dir_z=1.0, two_sided=True,
                sw_reflectance=np.full(2 * n, 0.4, np.float32), sw_back_reflectance=np.full(2 * n, 0.35, np.float32),
                sw_transmittance=np.full(2 * n, 0.3, np.float32))


def cpu_energy_balance(q, s, band_type):
    n = primitive_temperatures(s)
    return q.run_energy_balance_cpu(s, 32, 8, band_type, np.float32([800.0]), np.float32([30.0]), 100.0, 0.3, 0.2,
                                    1.0, True, np.full(n, 0.3, np.float32))


def gpu_energy_balance(s, band_type):
    n = primitive_temperatures(s)
    return s.run_energy_balance_gpu(band_type, 32, 800.0, 30.0, 100.0, 0.3, 0.2, 1.0, True, np.full(n, 0.3, np.float32))


CPU_RUNS = {
    "camera": lambda q, s: q.simulate_cpu(s, spp=4, max_depth=6, max_output_order=2,
                                          outputs=("radiance", "standard_error", "event_aov", "scattering_order")),
    "brf": lambda q, s: q.simulate_brf_cpu(s, DIRECTIONS, 200, 6),
    "forward": lambda q, s: q.simulate_forward_cpu(s, 3, 2, layer_heights=HEIGHTS, num_photons=40000, num_bands=2,
                                                   per_leaf=True, brf_directions=DIRECTIONS, num_brf_dirs=3,
                                                   prob_sun=0.7, terrain_instance_id=0),
    "flux": lambda q, s: q.simulate_flux_cpu(s, 3, 2, 40000, 2, prob_sun=0.7, max_bounces=2, decompose=True),
    "lidar_waveform": lambda q, s: q.simulate_lidar_cpu(s, **PULSES),
    "lidar_points": lambda q, s: q.simulate_lidar_cpu(s, **PULSES, direct_mode=True),
    "energy_balance_shortwave": lambda q, s: cpu_energy_balance(q, s, 0),
    "energy_balance_longwave": lambda q, s: cpu_energy_balance(q, s, 1),
    "energy_balance_multiband": lambda q, s: q.run_energy_balance_multiband_cpu(s, **multiband_args(s.n_primitives())),
    "turbid_leaf_rrt": lambda q, s: q.run_turbid_leaf_rrt_cpu(s, **leaf_samples()),
    "energy_balance_process": lambda q, s: q.execute_energy_balance_process_cpu(s, energy_request(s.n_primitives())),
    "dynamic_photosynthesis": lambda q, s: q.execute_photosynthesis_process_dynamic_cpu(s, dynamic(s.n_primitives())),
}

VULKAN_RUNS = {
    "camera": lambda s: s.simulate_backward(spp=4, max_depth=6, max_output_order=2,
                                            outputs=("radiance", "standard_error", "event_aov", "scattering_order")),
    "brf": lambda s: s.simulate_brf(DIRECTIONS, 200, 6),
    "forward": lambda s: s.simulate_forward_radiation(3, 2, HEIGHTS, 40000, 2, per_leaf=True, prob_sun=0.7,
                                                      terrain_instance_id=0),
    "flux": lambda s: s.simulate_flux(3, 2, 40000, 2, prob_sun=0.7, max_bounces=2, decompose=True),
    "lidar_waveform": lambda s: s.simulate_lidar(**PULSES),
    "lidar_points": lambda s: s.simulate_lidar(**PULSES, direct_mode=True),
    "energy_balance_shortwave": lambda s: gpu_energy_balance(s, 0),
    "energy_balance_longwave": lambda s: gpu_energy_balance(s, 1),
    "energy_balance_multiband": lambda s: s.run_energy_balance_multiband_gpu(**multiband_args(s.n_primitives())),
    "turbid_leaf_rrt": lambda s: s.run_turbid_leaf_rrt_gpu(**leaf_samples()),
}

VULKAN_PROCESSES = {
    "energy_balance_process": lambda q, s: q.execute_energy_balance_process_vulkan(s, energy_request(s.n_primitives())),
    "dynamic_photosynthesis": lambda q, s: q.execute_photosynthesis_process_dynamic_vulkan(s, dynamic(s.n_primitives())),
}


def arrays(result):
    """The result's arrays by name (a payload's too), without the execution record; lidar points
    as a set sorted by pulse and range."""
    if isinstance(result, dict) and "payload" in result:
        result = result["payload"]
    if isinstance(result, dict):
        items = {k: v for k, v in result.items() if k != "_execution"}
    elif isinstance(result, (tuple, list)):
        items = dict(enumerate(result))
    else:
        items = {0: result}
    out = {}
    for k, v in items.items():
        if isinstance(v, dict):
            out.update({f"{k}.{j}": w for j, w in arrays(v).items()})
        else:
            out[k] = np.asarray(v)
    if "points" in out and out["points"].size:
        points = out["points"].reshape(-1, 8)
        out["points"] = points[np.lexsort((points[:, 6], points[:, 7]))]
    return out


def some_nonzero(result):
    return any(np.any(v != 0) for v in result.values() if v.dtype.kind in "fiu")


@pytest.mark.parametrize("name", list(CPU_RUNS))
def test_cpu_run_gives_the_same_bits_twice(q, name):
    first, second = (arrays(CPU_RUNS[name](q, cpu_scene(q, SCENE))) for _ in range(2))
    assert some_nonzero(first)
    assert list(first) == list(second)
    for key in first:
        np.testing.assert_array_equal(first[key], second[key], err_msg=f"{name}: {key}")


def assert_close(first, second, name):
    assert list(first) == list(second)
    for key in first:
        a, b = first[key], second[key]
        assert a.shape == b.shape, (name, key)
        if a.dtype.kind == "f":
            np.testing.assert_allclose(a, b, rtol=1e-6, atol=0, err_msg=f"{name}: {key}")
        else:
            np.testing.assert_array_equal(a, b, err_msg=f"{name}: {key}")


@pytest.mark.parametrize("name", list(VULKAN_RUNS))
def test_vulkan_run_agrees_with_itself(q, vk_context, name):
    first, second = (arrays(VULKAN_RUNS[name](vulkan_scene(q, vk_context, TRACE_SHADER, SCENE))) for _ in range(2))
    assert some_nonzero(first)
    assert_close(first, second, name)


@pytest.mark.parametrize("name", list(VULKAN_PROCESSES))
def test_vulkan_process_agrees_with_itself(q, vk_context, name):
    first, second = (arrays(VULKAN_PROCESSES[name](q, vulkan_scene(q, vk_context, TRACE_SHADER, SCENE)))
                     for _ in range(2))
    assert some_nonzero(first)
    assert_close(first, second, name)
