"""Ctrl-C during a long CPU run (rendering, transport or leaf-area sampling):
the run stops within a second with KeyboardInterrupt, and the scene stays
usable and unchanged."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from optical_scenes import make_scene, nadir_camera
from turbid_crowns import config as turbid_config, crown, sphere

DELAY = 0.2  # seconds until the interrupt
HUGE = 2**31 - 1


def lidar_run(q, s):
    n = 20000
    origins = np.tile(np.float32([5, 5, 10]), n)
    directions = np.tile(np.float32([0, 0, -1]), n)
    q.simulate_lidar_cpu(s, origins, directions, n, beam_samples_per_dim=40, max_range=20.0)


def rrt_run(q, s):
    n = 4
    q.run_turbid_leaf_rrt_cpu(
        s, positions=np.full((n, 3), 5, np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
        medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
        active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
        active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=2**30,
        sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([1]),
        medium_reflectance=np.zeros(0, np.float32), medium_back_reflectance=np.zeros(0, np.float32),
        medium_transmittance=np.zeros(0, np.float32), instance_lw_radiance=np.zeros(0, np.float32),
        instance_emissivity=np.zeros(0, np.float32))


LONG_RUNS = {
    "simulate_cpu": lambda q, s: q.simulate_cpu(s, spp=HUGE, max_depth=4),
    "simulate_cpu with progress": lambda q, s: q.simulate_cpu(s, spp=HUGE, max_depth=4, progress=lambda *a: None),
    "simulate_brf_cpu": lambda q, s: q.simulate_brf_cpu(s, np.tile(np.float32([0, 0, 1]), 4096), 2**40),
    "simulate_forward_cpu": lambda q, s: q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 2**40),
    "simulate_flux_cpu": lambda q, s: q.simulate_flux_cpu(s, 1, 1, 2**40, 1),
    "simulate_lidar_cpu": lidar_run,
    "run_energy_balance_cpu": lambda q, s: q.run_energy_balance_cpu(s, n_samples=2**30),
    "run_energy_balance_multiband_cpu": lambda q, s: q.run_energy_balance_multiband_cpu(
        s, 1, n_samples=2**30, sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([1])),
    "run_turbid_leaf_rrt_cpu": rrt_run,
}


@pytest.fixture
def scene(q):
    s = make_scene(q, ground=0.3, sky=0.2)
    nadir_camera(s, 10.0, width=16, height=16)
    return s


def small_image(q, s):
    return q.simulate_cpu(s, spp=2, max_depth=2)["payload"]


@pytest.mark.parametrize("name", list(LONG_RUNS))
def test_sigint_from_a_timer_stops_the_run(q, scene, name):
    before = small_image(q, scene)
    sensor = scene.sensor_config()
    previous = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        with pytest.raises(KeyboardInterrupt):
            LONG_RUNS[name](q, scene)
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert elapsed < DELAY + 1.0
    # The scene is unlocked, its sensor restored, and it renders as before.
    assert scene.sensor_config()["camera_to_world"].tolist() == sensor["camera_to_world"].tolist()
    np.testing.assert_allclose(small_image(q, scene), before, rtol=1e-6)
    scene.set_measurement_plane(0.0)


CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    from optical_scenes import make_scene
    from qaro3d import qaro_gpu as q
    s = make_scene(q, ground=0.3)
    print("ready", flush=True)
    start = time.monotonic()
    try:
        q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 2**40)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start, flush=True)
        r = q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 1000)
        print("usable", float(r["grid"].sum()), flush=True)
""")


def test_sigint_from_a_parent_process():
    tests = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(tests=tests)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
    # The runs also print their own lines: keep the child's reports.
    report = {line.split()[0]: float(line.split()[1]) for line in out.split("\n")
              if line.startswith(("interrupted", "usable"))}
    assert report["interrupted"] < 0.5 + 1.0
    assert report["usable"] > 0



def turbid_snapshot(q, s, domain_id):
    """The scene's Turbid tables as an interrupted sampling must leave them."""
    return (q._debug_turbid_residency_embree(s), q._turbid_domain_revisions_embree(s, domain_id),
            {k: v.tolist() for k, v in q._debug_turbid_domain_samples_embree(s, domain_id).items()
             if isinstance(v, np.ndarray)})


def largest_budget(q):
    return turbid_config(sample_budget=q.TURBID_MAX_SAMPLE_BUDGET)


TURBID_RUNS = {
    "_debug_turbid_samples_embree": lambda q, s, request, domain_id: q._debug_turbid_samples_embree(
        s, request, "standard", 1, sample_budget=q.TURBID_MAX_SAMPLE_BUDGET),
    "_build_turbid_domain_embree": lambda q, s, request, domain_id: q._build_turbid_domain_embree(
        s, dict(request, domain_key=2), largest_budget(q)),
    "_extend_turbid_samples_embree": lambda q, s, request, domain_id: q._extend_turbid_samples_embree(
        s, domain_id, largest_budget(q)),
    "_build_turbid_domains_embree": lambda q, s, request, domain_id: q._build_turbid_domains_embree(
        s, [dict(request=dict(request, domain_key=2), config=largest_budget(q))]),
}


@pytest.mark.parametrize("name", list(TURBID_RUNS))
def test_sigint_stops_turbid_sampling(q, name):
    # The largest budget on a crown of 1,280 triangles: uninterrupted, this
    # samples for minutes (the extension, bound to the 1024 candidates per
    # sample of the first build, for seconds).
    s = q.EmbreeSceneManager()
    request = crown(*sphere(q, 2.0, 3), domain_key=1)
    domain_id = q._build_turbid_domain_embree(s, request, turbid_config(sample_budget=4096))["domain_id"]
    before = turbid_snapshot(q, s, domain_id)
    previous = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, DELAY)
        with pytest.raises(KeyboardInterrupt):
            TURBID_RUNS[name](q, s, request, domain_id)
        elapsed = time.monotonic() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert elapsed < DELAY + 1.0
    assert turbid_snapshot(q, s, domain_id) == before
    # The scene takes the next build as usual.
    assert q._build_turbid_domain_embree(s, dict(request, domain_key=3), turbid_config())["sample_count"] == 64
