"""The periodic tile is translation-invariant: geometry reaching past a tile wall
comes back through the opposite wall, so moving the whole infinite scene
changes no tile-averaged result, on the CPU and on Vulkan."""
import math

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, camera_matrix, cpu_scene, vulkan_scene
from vulkan_support import TRACE_SHADER

pytestmark = pytest.mark.timeout(300, method="thread")

TILE = 10.0
SIDE = math.sqrt(40.0)  # a square of 40 % of the tile

# A white Lambertian roof (rho = 1) covering 40 % of the tile at z = 1 over a
# black ground: with the sun at the zenith, nadir BRF and albedo are 0.4
# wherever the roof lies.
ROOFS = {
    "inside": ((3.0, 0.0), (7.0, TILE)),
    "across x": ((8.0, 0.0), (12.0, TILE)),
    "across y": ((0.0, 8.0), (TILE, 12.0)),
    "across the corner": ((7.0, 7.0), (7.0 + SIDE, 7.0 + SIDE)),
}


def roof(lo, hi):
    return SceneDescription(ground=0.0, trunks=[((lo[0], lo[1], 0.99), (hi[0], hi[1], 1.0))], trunk_reflectance=1.0,
                            image=8)


def camera_brf(r):
    """Tile-mean nadir BRF (sun irradiance 1) and its standard error."""
    payload, se = r["payload"][..., 0], r["standard_error"][..., 0]
    return math.pi * payload.mean(), math.pi * math.sqrt((se ** 2).sum()) / payload.size


@pytest.fixture(params=["cpu", "vulkan"])
def backend(request, q):
    """(scene builder, camera run, forward run) on one backend."""
    if request.param == "cpu":
        return (lambda d: cpu_scene(q, d),
                lambda s, spp, depth: q.simulate_cpu(s, spp=spp, max_depth=depth, outputs=["standard_error"]),
                lambda s, n, heights: q.simulate_forward_cpu(s, 1, 1, layer_heights=heights, num_photons=n,
                                                            num_bands=1, terrain_instance_id=0))
    context = request.getfixturevalue("vk_context")
    return (lambda d: vulkan_scene(q, context, TRACE_SHADER, d),
            lambda s, spp, depth: s.simulate_backward(spp=spp, max_depth=depth, outputs=["standard_error"]),
            lambda s, n, heights: s.simulate_forward_radiation(1, 1, heights, n, 1, terrain_instance_id=0))


@pytest.mark.parametrize("where", list(ROOFS))
def test_roof_gives_the_same_brf_and_albedo_wherever_it_lies(backend, where):
    build, camera, forward = backend
    s = build(roof(*ROOFS[where]))
    brf, se = camera_brf(camera(s, 16, 2))
    assert brf == pytest.approx(0.4, abs=4.0 * se + 2e-3)
    n = 20000
    r = forward(s, n, np.array([0.0, 2.0], np.float32))
    albedo = r["escaped"][0] / r["incident"][0]
    assert albedo == pytest.approx(0.4, abs=4.0 * math.sqrt(0.24 / n))


# Two trees on a 10 m tile, with turbid crowns (boxes 4 m wide) or opaque
# crowns (clusters of leaves about 2.8 m wide), and the same infinite scene
# moved so that the crowns overhang x = X and y = Y (turbid by 1.1 m, opaque by
# 0.5 m: about a third of their half width and more).
STAND = [(2.5, 2.5), (7.0, 7.0)]
NOTHING_CROSSES = (0.3, 0.4)
OVERHANGING = (2.1, 6.6)


def moved(point, shift):
    return tuple((p + s) % TILE for p, s in zip(point, shift))


def forest(shift, turbid):
    """The stand moved by `shift` (each tree taken back into the tile: the same infinite scene)."""
    centres = [moved(p, shift) for p in STAND]
    if turbid:
        crowns = [Crown((x - 2.0, y - 2.0, 2.0), (x + 2.0, y + 2.0, 5.0), density=0.6, reflectance=0.4,
                        transmittance=0.3) for x, y in centres]
        return SceneDescription(ground=0.2, sun=(0.3, 0.2, 1.0), crowns=crowns, image=8)
    clusters = [((x, y, 3.5), 0.6, 60, k + 1) for k, (x, y) in enumerate(centres)]
    return SceneDescription(ground=0.2, sun=(0.3, 0.2, 1.0), leaf_clusters=clusters, image=8)


def boxes(description):
    out = [(c.lo, c.hi) for c in description.crowns]
    for centre, size, _, _ in description.leaf_clusters:
        r = 1.0 + size / math.sqrt(2.0)
        out.append(((centre[0] - r, centre[1] - r), (centre[0] + r, centre[1] + r)))
    return out


def crosses_a_wall(description):
    return any(lo[0] < 0 or lo[1] < 0 or hi[0] > TILE or hi[1] > TILE for lo, hi in boxes(description))


def test_the_stands_compared_differ_only_in_crossing_the_walls():
    for turbid in (False, True):
        assert not crosses_a_wall(forest(NOTHING_CROSSES, turbid))
        assert crosses_a_wall(forest(OVERHANGING, turbid))


def tile_footprint_sensor(s, zenith):
    """An orthographic view whose ground footprint is exactly one tile, so its mean is a tile average."""
    width = TILE * math.cos(math.radians(zenith))
    s.set_sensor(0, 8, 8, width, TILE, camera_matrix(TILE, zenith).ravel())


def agree(a, b, sa, sb, k=3.0):
    return abs(a - b) <= k * math.sqrt(sa ** 2 + sb ** 2)


@pytest.mark.parametrize("turbid", [False, True], ids=["opaque crowns", "turbid crowns"])
def test_forest_results_do_not_depend_on_where_the_walls_fall(backend, turbid):
    build, camera, forward = backend
    scenes = [build(forest(shift, turbid)) for shift in (NOTHING_CROSSES, OVERHANGING)]
    for zenith in (0.0, 30.0, 50.0, -50.0):
        values = []
        for s in scenes:
            tile_footprint_sensor(s, zenith)
            values.append(camera_brf(camera(s, 24, 6)))
        (a, sa), (b, sb) = values
        assert agree(a, b, sa, sb), (zenith, a, b, sa, sb)
    n = 40000
    heights = np.array([0.0, 2.0, 5.0], np.float32)
    runs = [forward(s, n, heights) for s in scenes]
    incident = runs[0]["incident"][0]
    for key in ("terrain", "escaped"):
        f = [r[key][0] / incident for r in runs]
        se = [math.sqrt(max(v * (1 - v), 1e-6) / n) * 1.5 for v in f]
        assert agree(*f, *se), (key, f)
    f = [r["grid"].sum() / incident for r in runs]
    se = [math.sqrt(max(v * (1 - v), 1e-6) / n) * 1.5 for v in f]
    assert agree(*f, *se), ("vegetation", f)
    for r in runs:  # closure on the crossing and the inside scene alike
        total = r["grid"].sum() + r["terrain"][0] + r["escaped"][0]
        assert total == pytest.approx(incident, rel=5e-4)
