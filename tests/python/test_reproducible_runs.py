"""Every stochastic CPU run gives the same bits for the same inputs: random streams follow the
sample, path, photon or primitive, never the worker or the scheduling. Each run is called twice
on identically built scenes. (Other worker counts: tests/cpp/test_reproducible_runs.cpp.)"""
import os
import re

import numpy as np
import pytest

from cross_backend_scenes import cpu_scene
from reproducible_runs import (DIRECTIONS, HEIGHTS, PULSES, SCENE, arrays, dynamic, energy_request, leaf_samples,
                               multiband_args, primitive_temperatures, some_nonzero)


def cpu_energy_balance(q, s, band_type):
    n = primitive_temperatures(s)
    return q.run_energy_balance_cpu(s, 32, 8, band_type, np.float32([800.0]), np.float32([30.0]), 100.0, 0.3, 0.2,
                                    1.0, True, np.full(n, 0.3, np.float32))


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


@pytest.mark.parametrize("name", list(CPU_RUNS))
def test_cpu_run_gives_the_same_bits_twice(q, name):
    first, second = (arrays(CPU_RUNS[name](q, cpu_scene(q, SCENE))) for _ in range(2))
    assert some_nonzero(first)
    assert list(first) == list(second)
    for key in first:
        np.testing.assert_array_equal(first[key], second[key], err_msg=f"{name}: {key}")


def test_the_automatic_worker_count_is_the_cpus_the_process_may_use(q, capfd):
    """Under an affinity mask (taskset, a batch scheduler's cpuset, a container) a run starts
    one worker per CPU it may use, not one per CPU of the machine; the camera image keeps its
    bits and the photon tallies change at most in their last bits."""
    allowed = os.sched_getaffinity(0)
    two = set(sorted(allowed)[:2])

    def camera_and_forward():
        s = cpu_scene(q, SCENE)
        camera, forward = arrays(CPU_RUNS["camera"](q, s)), arrays(CPU_RUNS["forward"](q, s))
        workers = int(re.search(r"Forward fPAR \(CPU\): .*, (\d+) threads", capfd.readouterr().out).group(1))
        return camera, forward, workers

    unmasked = camera_and_forward()
    os.sched_setaffinity(0, two)
    try:
        masked = camera_and_forward()
    finally:
        os.sched_setaffinity(0, allowed)
    assert (unmasked[2], masked[2]) == (len(allowed), len(two))
    for key in unmasked[0]:
        np.testing.assert_array_equal(masked[0][key], unmasked[0][key], err_msg=key)
    for key in unmasked[1]:
        np.testing.assert_allclose(masked[1][key], unmasked[1][key], rtol=1e-6,
                                   atol=1e-6 * np.abs(unmasked[1][key]).max(initial=0.0), err_msg=key)
