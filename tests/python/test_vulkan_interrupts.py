"""The long Vulkan runs stop on Ctrl-C within about a second (their work goes to
the device in submissions of about 0.25 s, with a look for an interrupt between
them), and so do the first run of a kind while its program compiles on a cold
shader cache, the static physiology with a huge iteration budget on both
backends and the largest Vulkan sampling run; each leaves the scene rendering
as before."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, vulkan_scene
from turbid_crowns import crown, sphere
from turbid_process_twins import SAMPLER, crown_twins, radiation_request, static_request
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

DELAY = 0.3  # seconds until the interrupt


def leaf_rrt(s, rays):
    n = 64
    s.run_turbid_leaf_rrt_gpu(
        positions=np.full((n, 3), 5, np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
        medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
        active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=rays,
        sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([1]),
        medium_reflectance=np.float32([[0.3]]), medium_back_reflectance=np.float32([[0.3]]),
        medium_transmittance=np.float32([[0.2]]), instance_lw_radiance=np.zeros(0, np.float32),
        instance_emissivity=np.zeros(0, np.float32))


def lidar(s, samples):
    n = 64
    s.simulate_lidar(np.tile(np.float32([5, 5, 20]), n), np.tile(np.float32([0, 0, -1]), n), n,
                     beam_samples_per_dim=samples, max_range=40.0)


# (long run, the same run kept small: it creates the pipeline before the clock starts)
LONG_RUNS = {
    "simulate_backward": (lambda s: s.simulate_backward(2**30, 8), lambda s: s.simulate_backward(1, 2)),
    "simulate_flux": (lambda s: s.simulate_flux(2, 2, 2**32 - 1, 1), lambda s: s.simulate_flux(2, 2, 100, 1)),
    "simulate_forward_radiation": (lambda s: s.simulate_forward_radiation(2, 2, np.float32([-1, 5]), 2**32 - 1, 1),
                                   lambda s: s.simulate_forward_radiation(2, 2, np.float32([-1, 5]), 100, 1)),
    "simulate_brf": (lambda s: s.simulate_brf(np.tile(np.float32([0, 0, 1]), 64), 2**40),
                     lambda s: s.simulate_brf(np.float32([0, 0, 1]), 1000)),
    "run_turbid_leaf_rrt_gpu": (lambda s: leaf_rrt(s, 2**24), lambda s: leaf_rrt(s, 1)),
    "run_energy_balance_gpu": (lambda s: s.run_energy_balance_gpu(0, 2**30, 100.0, 10.0, 0.0, 0.1, 0.0, 1.0, True),
                               lambda s: s.run_energy_balance_gpu(0, 2, 100.0, 10.0, 0.0, 0.1, 0.0, 1.0, True)),
    "simulate_lidar": (lambda s: lidar(s, 1000), lambda s: lidar(s, 1)),
}


@pytest.fixture(scope="module")
def scene(q, vk_context):
    return vulkan_scene(q, vk_context, TRACE_SHADER, SceneDescription(
        sky=0.2, crowns=[Crown((2, 2, 0.5), (8, 8, 3), density=0.5, reflectance=0.4, transmittance=0.3)]))


def small_image(s):
    return s.simulate_backward(2, 4)["payload"]


def assert_interrupted_within_a_second(run):
    """`run` stopped by SIGINT sent DELAY seconds in, within a second."""
    previous = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        with pytest.raises(KeyboardInterrupt):
            run()
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert elapsed < DELAY + 1.0


@pytest.mark.parametrize("name", list(LONG_RUNS))
def test_sigint_stops_the_run_and_the_scene_renders_as_before(scene, name):
    long_run, warm_up = LONG_RUNS[name]
    before = small_image(scene)
    warm_up(scene)
    assert_interrupted_within_a_second(lambda: long_run(scene))
    np.testing.assert_array_equal(small_image(scene), before)


@pytest.fixture(scope="module")
def twins(q, vk_context):
    return crown_twins(q, vk_context, samples=100)


# Without a slope the conductance is the intercept alone, and under strong light
# the ci iteration jumps between Ca and its floor for ever: with this budget the
# solve would run for hours.
ENDLESS_STATIC = dict(static_request(ball_berry_slope=0.0, ball_berry_intercept=0.001), max_iterations=2**31 - 1,
                      tolerance=1e-30)


@pytest.mark.parametrize("backend", ["embree", "vulkan"])
def test_sigint_stops_the_static_physiology_of_a_huge_budget(q, twins, backend):
    scene, domain = (twins.cpu, twins.cpu_domain) if backend == "embree" else (twins.vk, twins.vk_domain)
    static = getattr(q, f"_execute_turbid_static_physiology_{backend}")

    def radiation():
        return getattr(q, f"_execute_turbid_radiation_field_{backend}")(
            scene, domain, radiation_request(direct=1000.0))["state_token"]

    static(scene, domain, dict(ENDLESS_STATIC, radiation_token=radiation(), max_iterations=5))  # programs made
    request = dict(ENDLESS_STATIC, radiation_token=radiation())
    states = getattr(q, f"_debug_turbid_state_residency_{backend}")(scene)["states"]
    image = (lambda: q.simulate_cpu(scene, spp=1, max_depth=2)["payload"]) if backend == "embree" else (
        lambda: scene.simulate_backward(1, 2)["payload"])
    before = image()
    assert_interrupted_within_a_second(lambda: static(scene, domain, request))
    np.testing.assert_array_equal(image(), before)
    assert getattr(q, f"_debug_turbid_state_residency_{backend}")(scene)["states"] == states


def test_sigint_stops_the_largest_vulkan_sampling_run(q, vk_context, scene):
    request = crown(*sphere(q, 1.5, 2))
    draw = lambda budget: q._debug_turbid_samples_vulkan(vk_context, scene, SAMPLER, request, "preview", 3, budget)
    reference = draw(64)
    before = small_image(scene)
    assert_interrupted_within_a_second(lambda: draw(q.TURBID_MAX_SAMPLE_BUDGET))
    np.testing.assert_array_equal(small_image(scene), before)
    assert draw(64)["payload"]["position"].tobytes() == reference["payload"]["position"].tobytes()


# A child process with a shader cache of its own, empty: its first camera run
# compiles the program (lavapipe: tens of seconds) and is interrupted 1 s in.
COLD_CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    from cross_backend_scenes import vulkan_scene
    from qaro3d import qaro_gpu as q
    from test_vulkan_interrupts import COLD_DESCRIPTION, TRACE_SHADER
    s = vulkan_scene(q, q.VulkanContext(0), TRACE_SHADER, COLD_DESCRIPTION)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    report = dict(interrupted=False)
    try:
        s.simulate_backward(2, 4)
    except KeyboardInterrupt:
        report = dict(interrupted=True, late=time.monotonic() - start - 1.0)
    np.save({image!r}, s.simulate_backward(2, 4)["payload"])
    print(json.dumps(report), flush=True)
""")
COLD_DESCRIPTION = SceneDescription(sky=0.2, image=4)


def test_sigint_during_a_cold_pipeline_compile(q, vk_context, tmp_path):
    cache = tmp_path / "shader_cache"
    cache.mkdir()
    image = str(tmp_path / "image.npy")
    child = subprocess.run([sys.executable, "-c", COLD_CHILD.format(tests=os.path.dirname(__file__), image=image)],
                           env=dict(os.environ, MESA_SHADER_CACHE_DIR=str(cache)), capture_output=True, text=True,
                           timeout=250)
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["interrupted"] and report["late"] < 1.0
    expected = vulkan_scene(q, vk_context, TRACE_SHADER, COLD_DESCRIPTION).simulate_backward(2, 4)["payload"]
    np.testing.assert_array_equal(np.load(image), expected)
