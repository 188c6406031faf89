"""Turbid crowns on a periodic tile, wherever the walls fall: a landscape of two
crowns and the same infinite landscape moved by half a tile, where one crown
crosses the wall x = X and the other only touches it from inside, give the same
per-owner radiation (sunlit probability, light absorbed by sunlit and shaded
leaves) and the same thermal and SIF images of each crown, the halves on either
side of the wall included, on the CPU and on Vulkan; Vulkan's results are the
CPU's."""
import math

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from turbid_crowns import CUBE_TRIANGLES, bind_relations, config
from turbid_process_twins import SAMPLER, radiation_request, static_request, turbid_description
from vulkan_support import TRACE_SHADER

# Lavapipe compiles the vegetation-volume programs the first time a run meets them.
pytestmark = pytest.mark.timeout(300, method="thread")

TILE, PIXELS, SHIFT, LAD = 10.0, 20, 5.0, 2.0
# Moved by SHIFT, crown 1 (4 m wide) crosses the wall x = 10 and crown 2 (3 m) touches it from inside.
CROWNS = [((3.5, 0.5, 1.0), (7.5, 4.5, 4.0)), ((2.0, 5.5, 1.0), (5.0, 8.5, 4.0))]
ZENITH = math.radians(65.0)
SUN = (math.sin(ZENITH), 0.0, math.cos(ZENITH))  # low, from +x: the crowns' east sides are sunlit
THERMAL = [10000.0]
SIF = dict(emission=[740.0], excitation=[550.0], forward=[[0.5]], backward=[[0.3]])


def placed(shift):
    return [((lo[0] + shift, lo[1], lo[2]), (hi[0] + shift, hi[1], hi[2])) for lo, hi in CROWNS]


def landscape(shift):
    """Black leaves and ground, no sky: the images show only the crowns' own emission."""
    return SceneDescription(tile=TILE, ground=0.0, sun=SUN, crowns=[Crown(lo, hi, density=LAD)
                                                                     for lo, hi in placed(shift)], image=PIXELS)


class Backend:
    def __init__(self, q, name, context):
        self.q, self.name, self.context = q, name, context
        self.suffix = "embree" if name == "cpu" else "vulkan"

    def call(self, operation, *args):
        return getattr(self.q, f"_{operation}_{self.suffix}")(*args)

    def scene(self, description):
        if self.name == "cpu":
            return cpu_scene(self.q, description)
        return vulkan_scene(self.q, self.context, TRACE_SHADER, description)

    def build_domains(self, scene, batch, relations=None):
        if self.name == "cpu":
            return self.q._build_turbid_domains_embree(scene, batch, relations)
        return self.q._build_turbid_domains_vulkan(self.context, scene, SAMPLER, batch, relations)

    def image(self, scene):
        run = (scene.simulate_backward(spp=64, max_depth=3, outputs=["standard_error"]) if self.name == "vulkan"
               else self.q.simulate_cpu(scene, spp=64, max_depth=3, outputs=["standard_error"]))
        return run["payload"][..., 0], run["standard_error"][..., 0]


def run_landscape(backend, shift):
    """Radiation, static physiology (sunlit leaves 312 K, shaded 288 K), then the thermal and the SIF
    image of its sources, for the landscape moved by `shift`."""
    scene = backend.scene(landscape(shift))
    boxes = placed(shift)
    batch = [dict(request=turbid_description(boxes, LAD), config=config(sample_budget=300, quality="standard"))]
    backend.build_domains(scene, batch)
    held = backend.call("debug_turbid_scene_relations", scene)
    geometry = {(k + 1, k + 1): (batch[0]["request"]["vertices"][8 * k:8 * k + 8], CUBE_TRIANGLES)
                for k in range(len(boxes))}
    relations = bind_relations(held, geometry, {(k + 1, k + 1): k + 1 for k in range(len(boxes))})
    domain = backend.build_domains(scene, batch, relations)[0]["domain_id"]
    radiation = backend.call("execute_turbid_radiation_field", scene, domain,
                             radiation_request(direct=500.0, sky=40.0, sun=SUN, rays=256, owners=2, reflectance=0.1,
                                               transmittance=0.1))
    pool = backend.call("debug_turbid_domain_samples", scene, domain)
    samples = backend.call("aggregate_turbid_state", scene, radiation["state_token"], ["absorbed_sw_direct"],
                           "samples", [int(i) for i in pool["sample_id"]])["samples"]
    physiology = backend.call("execute_turbid_static_physiology", scene, domain,
                              static_request(radiation["state_token"], owners=2, temperature_sunlit=312.0,
                                             temperature_shaded=288.0))
    token = physiology["state_token"]
    backend.call("build_turbid_thermal_source", scene, token, THERMAL, [0.97], 1 << 22)
    scene.set_thermal_mode(True, THERMAL)
    thermal = backend.image(scene)
    backend.call("build_turbid_sif_source", scene, token, SIF["emission"], SIF["excitation"], SIF["forward"],
                 SIF["backward"], 1 << 22)
    scene.set_sif_only_mode(True)
    sif = backend.image(scene)
    return dict(owners=owner_samples(pool, samples), thermal=thermal, sif=sif)


def owner_samples(pool, samples):
    """Per owner, the per-sample sunlit probability and light a sunlit and a shaded leaf absorbs."""
    offsets = pool["owner_offsets"]
    fields = {"sunlit probability": samples["p_sun"], "absorbed sunlit": samples["absorbed_sw_direct"]["sunlit"],
              "absorbed shaded": samples["absorbed_sw_direct"]["shaded"]}
    return [{name: np.asarray(v[int(offsets[k]):int(offsets[k + 1])], np.float64) for name, v in fields.items()}
            for k in range(len(offsets) - 1)]


def mean_and_error(v):
    return float(v.mean()), float(v.std(ddof=1) / math.sqrt(len(v)))


@pytest.fixture(scope="module")
def landscapes(q, request):
    """Both placements on a backend, run once per module."""
    cache = {}

    def of(name):
        if name not in cache:
            context = request.getfixturevalue("vk_context") if name == "vulkan" else None
            backend = Backend(q, name, context)
            cache[name] = (run_landscape(backend, 0.0), run_landscape(backend, SHIFT))
        return cache[name]
    return of


@pytest.fixture(params=["cpu", "vulkan"])
def runs(request, landscapes):
    return landscapes(request.param)


def agree(a, b, k=3.0):
    """Two (mean, standard error) pairs within k combined standard errors."""
    return abs(a[0] - b[0]) <= k * math.hypot(a[1], b[1])


def test_the_moved_crowns_cross_and_touch_the_wall():
    (lo1, hi1), (lo2, hi2) = placed(SHIFT)
    assert lo1[0] < TILE < hi1[0] and hi2[0] == TILE
    assert all(0.0 < lo[0] and hi[0] < TILE for lo, hi in placed(0.0))


def test_per_owner_radiation_does_not_depend_on_where_the_walls_fall(runs):
    reference, moved = runs
    for k, (a, b) in enumerate(zip(reference["owners"], moved["owners"])):
        assert a["sunlit probability"].mean() > 0.1
        for name in a:
            assert agree(mean_and_error(a[name]), mean_and_error(b[name])), (k + 1, name)


def test_vulkan_radiation_is_the_cpus(landscapes):
    """Both backends hold the same samples: per sample, the deterministic sunlit probability agrees to
    rounding and the absorbed light within 3 standard errors of the paired differences."""
    for cpu, vk in zip(landscapes("cpu"), landscapes("vulkan")):
        for k, (a, b) in enumerate(zip(cpu["owners"], vk["owners"])):
            np.testing.assert_allclose(b["sunlit probability"], a["sunlit probability"], atol=1e-4)
            for name in ("absorbed sunlit", "absorbed shaded"):
                difference, error = mean_and_error(b[name] - a[name])
                assert abs(difference) <= 3.0 * error, (k + 1, name, difference, error)


# Columns of each crown's footprint in the reference placement, split where the wall falls once the
# landscape is moved (x = X - SHIFT); rows of its footprint. The moved image is the reference rolled.
PIXEL = TILE / PIXELS
WALL_COLUMN = int((TILE - SHIFT) / PIXEL)
REGIONS = {
    "crown 1 west of the wall": (range(int(CROWNS[0][0][0] / PIXEL), WALL_COLUMN),
                                 range(int(CROWNS[0][0][1] / PIXEL), int(CROWNS[0][1][1] / PIXEL))),
    "crown 1 east of the wall": (range(WALL_COLUMN, int(CROWNS[0][1][0] / PIXEL)),
                                 range(int(CROWNS[0][0][1] / PIXEL), int(CROWNS[0][1][1] / PIXEL))),
    "crown 2, touching the wall": (range(int(CROWNS[1][0][0] / PIXEL), int(CROWNS[1][1][0] / PIXEL)),
                                   range(int(CROWNS[1][0][1] / PIXEL), int(CROWNS[1][1][1] / PIXEL))),
}


def region_mean(image, columns, rows, shift_columns=0):
    values, errors = image
    cols = [(c + shift_columns) % PIXELS for c in columns]
    v, e = values[np.ix_(list(rows), cols)], errors[np.ix_(list(rows), cols)]
    return float(v.mean()), float(math.sqrt((e ** 2).sum()) / v.size)


@pytest.mark.parametrize("image", ["thermal", "sif"])
def test_each_crowns_emission_does_not_depend_on_where_the_walls_fall(runs, image):
    """Mean thermal radiance (so brightness temperature) and SIF radiance of each crown's footprint."""
    reference, moved = runs
    for name, (columns, rows) in REGIONS.items():
        a = region_mean(reference[image], columns, rows)
        b = region_mean(moved[image], columns, rows, int(SHIFT / PIXEL))
        assert a[0] > 0.0
        assert agree(a, b), (name, a, b)


@pytest.mark.parametrize("image", ["thermal", "sif"])
def test_vulkan_images_are_the_cpus(landscapes, image):
    for cpu, vk in zip(landscapes("cpu"), landscapes("vulkan")):
        for name, (columns, rows) in REGIONS.items():
            a, b = region_mean(cpu[image], columns, rows), region_mean(vk[image], columns, rows)
            assert agree(a, b), (name, a, b)
