"""Every stochastic Vulkan run gives the same result for the same inputs: each invocation seeds its
stream from its sample, photon or primitive, whatever the dispatch split. Each run is called twice on
identically built scenes; sums formed by device atomics in another order change only the last bits."""
import numpy as np
import pytest

from cross_backend_scenes import vulkan_scene
from reproducible_runs import (DIRECTIONS, HEIGHTS, PULSES, SCENE, arrays, dynamic, energy_request, leaf_samples,
                               multiband_args, primitive_temperatures, some_nonzero)
from vulkan_support import TRACE_SHADER

# Lavapipe compiles each program on first use, up to a minute and a half for the media programs.
pytestmark = pytest.mark.timeout(300, method="thread")


def gpu_energy_balance(s, band_type):
    n = primitive_temperatures(s)
    return s.run_energy_balance_gpu(band_type, 32, 800.0, 30.0, 100.0, 0.3, 0.2, 1.0, True, np.full(n, 0.3, np.float32))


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
