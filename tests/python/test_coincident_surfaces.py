"""Vegetation volumes whose faces coincide with other surfaces: a black-leaf
canopy box standing on the ground (flush with the periodic tile walls or just
inside them) and two media stacked on a shared face. Black leaves make the BRF
exact; every estimator on both backends must reach it within its Monte-Carlo
error, and the forward run must close its energy balance."""
import math

import numpy as np
import pytest

from canopy_truth import G, batch_estimate, black_canopy_brf, inset_black_box_brf, inset_black_box_sunlit
from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene

pytestmark = pytest.mark.timeout(600, method="thread")

TILE = 10.0
RHO = 0.12
SUN = math.radians(30.0)
VIEWS = np.radians([-60.0, 0.0, 30.0, 60.0])
DIRECTIONS = np.array([[math.sin(v), 0.0, math.cos(v)] for v in VIEWS], np.float32).ravel()
PIXELS = 1024  # the BRF runs' view images


def canopy(case, leaf=(0.0, 0.0)):
    """The scene of a case, the exact BRF per view and the exact share of the
    ground in the sun (black leaves only)."""
    r, t = leaf
    if case == "stacked":
        crowns = [Crown((0, 0, 0), (TILE, TILE, 0.5), density=2.0, reflectance=r, transmittance=t),
                  Crown((0, 0, 0.5), (TILE, TILE, 1.0), density=4.0, reflectance=r, transmittance=t, angle_type=0)]
        exact = [black_canopy_brf(RHO, SUN, v, 3.0) for v in VIEWS]
        sunlit = math.exp(-G * 3.0 / math.cos(SUN))
    else:
        inset = {"flush": 0.0, "inset": 0.01}[case]
        crowns = [Crown((inset, inset, 0.0), (TILE - inset, TILE - inset, 1.0), density=3.0, reflectance=r,
                        transmittance=t)]
        exact = [inset_black_box_brf(RHO, SUN, v, 3.0, 1.0, TILE, inset) if inset else
                 black_canopy_brf(RHO, SUN, v, 3.0) for v in VIEWS]
        sunlit = inset_black_box_sunlit(SUN, 3.0, 1.0, TILE, inset) if inset else math.exp(-G * 3.0 / math.cos(SUN))
    description = SceneDescription(ground=RHO, sun=(math.sin(SUN), 0.0, math.cos(SUN)), crowns=crowns, image=4,
                                   repetitions=40)
    return description, np.array(exact), sunlit


def ground_scale(q):
    """BRF runs report rho cos(sun) A / pi per unit BRF: read it off a bare ground."""
    bare = cpu_scene(q, SceneDescription(ground=RHO, sun=(math.sin(SUN), 0.0, math.cos(SUN)), image=4))
    return q.simulate_brf_cpu(bare, DIRECTIONS, 16 * PIXELS * len(VIEWS))["brf"][:, 0] / RHO


def cpu_brf(q, s, k):
    return q.simulate_brf_cpu(s, DIRECTIONS, 32 * k * PIXELS * len(VIEWS))["brf"][:, 0]


def cpu_forward_brf(q, s, k):
    r = q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([0.0, 1.0]), num_photons=30000 * k,
                               brf_directions=DIRECTIONS, num_brf_dirs=len(VIEWS))
    return np.asarray(r["brf"]).ravel()


def vulkan_brf(q, s, k):
    # Two views keep the slower device run short: the oblique one crosses the tile walls.
    return s.simulate_brf(DIRECTIONS[:6], 16 * k * PIXELS * 2)["brf"][:, 0]


ESTIMATORS = {"cpu brf": (cpu_scene, cpu_brf, slice(None)), "cpu forward": (cpu_scene, cpu_forward_brf, slice(None)),
              "vulkan brf": (vulkan_scene, vulkan_brf, slice(0, 2))}


@pytest.fixture(scope="module")
def scale(q):
    return ground_scale(q)


@pytest.mark.parametrize("case", ["flush", "inset", "stacked"])
@pytest.mark.parametrize("estimator", list(ESTIMATORS))
def test_black_canopy_brf_is_exact_within_its_error(q, build, scale, case, estimator):
    description, exact, _ = canopy(case)
    kind, run, views = ESTIMATORS[estimator]
    s = build(kind, description)
    mean, se = batch_estimate(lambda k: run(q, s, k) / scale[views])
    exact = exact[views]
    assert np.all(np.abs(mean - exact) <= 3.0 * se + 1e-3 * exact), (mean / exact, se / exact)


def cpu_ground(q, s, k):
    r = q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([0.0, 1.0]), num_photons=4000 * k,
                               terrain_instance_id=0)
    return r["terrain"][0] / r["incident"][0]


def vulkan_ground(q, s, k):
    r = s.simulate_forward_radiation(1, 1, np.float32([0.0, 1.0]), 4000 * k, 1, terrain_instance_id=0)
    return r["terrain"][0] / r["incident"][0]


@pytest.mark.parametrize("case", ["flush", "inset", "stacked"])
@pytest.mark.parametrize("kind, run", [(cpu_scene, cpu_ground), (vulkan_scene, vulkan_ground)], ids=["cpu", "vulkan"])
def test_forward_run_ground_absorbs_the_transmitted_sun(q, build, case, kind, run):
    description, _, sunlit = canopy(case)
    s = build(kind, description)
    mean, se = batch_estimate(lambda k: run(q, s, k))
    assert abs(mean - (1 - RHO) * sunlit) <= 3.0 * se + 1e-4, (mean / ((1 - RHO) * sunlit), se)


def cpu_camera(q, s):
    return q.simulate_cpu(s, spp=64, max_depth=4, outputs=("radiance", "standard_error"))


def vulkan_camera(q, s):
    return s.simulate_backward(spp=64, max_depth=4, outputs=["standard_error"])


@pytest.mark.parametrize("case", ["flush", "inset", "stacked"])
@pytest.mark.parametrize("kind, camera", [(cpu_scene, cpu_camera), (vulkan_scene, vulkan_camera)],
                         ids=["cpu", "vulkan"])
def test_nadir_camera_sees_the_exact_radiance(q, build, case, kind, camera):
    description, exact, _ = canopy(case)
    r = camera(q, build(kind, description))
    n = r["payload"].size
    mean, se = r["payload"].mean(), np.sqrt((r["standard_error"] ** 2).sum()) / n
    expected = exact[list(VIEWS).index(0.0)] * math.cos(SUN) / math.pi  # unit sun irradiance
    assert abs(mean - expected) <= 3.0 * se, (mean / expected, se / expected)


def test_real_leaf_hotspot_agrees_between_backends(q, build):
    """Red leaves on the flush box, a camera in the sun's direction: the
    backends agree within their errors."""
    description, _, _ = canopy("flush", leaf=(0.06, 0.04))
    description.view_zenith_deg = -30.0  # the camera looks back along the sun's rays
    description.image = 8
    images = [camera(q, build(kind, description)) for kind, camera in
              [(cpu_scene, cpu_camera), (vulkan_scene, vulkan_camera)]]
    (c, c_se), (v, v_se) = [(r["payload"].mean(), np.sqrt((r["standard_error"] ** 2).sum()) / r["payload"].size)
                            for r in images]
    assert c > 0.0
    assert abs(c - v) <= 3.0 * math.hypot(c_se, v_se), (c, v, c_se, v_se)
