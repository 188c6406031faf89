"""Radiative transfer is linear: scaling the sun's spectral value S scales every
tally by S. Per S A cos(sun) the shares of the forward run, the flux run and the
camera of a scattering canopy must not depend on S (the fixed-point
accumulators of the Vulkan runs, and Russian roulette on both backends, once
depended on the units), nor must their standard errors.

Nor may they depend on the length unit: the same canopy in metres, kilometres
and millimetres (every length times s, the leaf area density over s) gives the
same shares, and a periodic canopy returns to the sky all it does not absorb;
nor on a repetition count beyond the one the paths need. Nor may the length of
a direction matter: the sun, the parametric sky's sun, lidar pulses and BRF
views are used as their unit vectors."""
import math

import numpy as np
import pytest

from canopy_truth import batch_estimate
from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene

pytestmark = pytest.mark.timeout(600, method="thread")

TILE = 10.0
SUN = (math.sin(math.radians(30.0)), 0.0, math.cos(math.radians(30.0)))
UNITS = [1.0, 1e-3, 1e-5]
PHOTONS = 4000  # per batch


def canopy(irradiance):
    crown = Crown((0.0, 0.0, 0.0), (TILE, TILE, 1.0), density=3.0, reflectance=0.45, transmittance=0.4)
    return SceneDescription(ground=0.12, sun=SUN, sun_irradiance=irradiance, crowns=[crown], image=4)


def shares(r, irradiance):
    """The incident share; terrain, escaped and absorbed (grid) per S A cos(sun); and their sum."""
    power = irradiance * TILE * TILE * SUN[2]
    parts = np.array([r["terrain"][0], r["escaped"][0], np.sum(r["grid"])]) / power
    return np.array([r["incident"][0] / power, *parts, parts.sum()])


def cpu_forward(q, s, n):
    return q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([0.0, 1.0]), num_photons=n,
                                  terrain_instance_id=0)


def cpu_flux(q, s, n):
    return q.simulate_flux_cpu(s, 1, 1, n, 1, max_depth=64)


def vulkan_forward(q, s, n):
    return s.simulate_forward_radiation(1, 1, np.float32([0.0, 1.0]), n, 1, max_depth=64, terrain_instance_id=0)


def vulkan_flux(q, s, n):
    return s.simulate_flux(1, 1, n, 1, max_depth=64)


RUNS = {"cpu forward": (cpu_scene, cpu_forward), "cpu flux": (cpu_scene, cpu_flux),
        "vulkan forward": (vulkan_scene, vulkan_forward), "vulkan flux": (vulkan_scene, vulkan_flux)}


@pytest.mark.parametrize("run", list(RUNS))
def test_photon_run_shares_do_not_depend_on_the_units(q, build, run):
    kind, simulate = RUNS[run]
    estimates = []
    for irradiance in UNITS:
        s = build(kind, canopy(irradiance))
        estimates.append(batch_estimate(lambda k: shares(simulate(q, s, PHOTONS * k), irradiance)))
    (reference, reference_se), others = estimates[0], estimates[1:]
    assert reference[0] == pytest.approx(1.0, rel=1e-4)
    # Russian roulette closes the balance only on average: within the error of the batches.
    closure = 1e-3 if "forward" in run else 1e-2
    assert reference[4] == pytest.approx(1.0, abs=max(closure, 4 * reference_se[4]))
    for mean, se in others:
        # The same photons at every S: far closer than the Monte-Carlo error.
        assert np.all(np.abs(mean - reference) <= 0.05 * reference_se + 1e-6), (mean, reference)
        assert np.all(np.abs(se - reference_se) <= 0.2 * reference_se + 1e-6), (se, reference_se)


def cpu_camera(q, s):
    return q.simulate_cpu(s, spp=16, outputs=("radiance", "standard_error"))


def vulkan_camera(q, s):
    return s.simulate_backward(spp=16, max_depth=16, outputs=["standard_error"])


@pytest.mark.parametrize("kind, camera", [(cpu_scene, cpu_camera), (vulkan_scene, vulkan_camera)],
                         ids=["cpu", "vulkan"])
def test_camera_radiance_does_not_depend_on_the_units(q, build, kind, camera):
    images = []
    for irradiance in UNITS:
        r = camera(q, build(kind, canopy(irradiance)))
        images.append((r["payload"] / irradiance, r["standard_error"] / irradiance))
    (reference, reference_se), others = images[0], images[1:]
    assert reference.mean() > 0.0
    for image, se in others:
        np.testing.assert_allclose(image, reference, rtol=1e-3, atol=1e-4 * reference.mean())
        np.testing.assert_allclose(se, reference_se, rtol=0.2, atol=1e-4 * reference.mean())


# --------------------------------------------------------------------------- length units

LENGTHS = {"metres": 1.0, "kilometres": 1e-3, "millimetres": 1e3}
SUN_35 = (math.sin(math.radians(35.0)), 0.0, math.cos(math.radians(35.0)))
SMALL_TILE = 3.0  # m: a photon source a fixed 0.1 units above it once spent 23 wall crossings in kilometres


def box_canopy(s, repetitions=20):
    """A box of leaves 1.2 m wide and 0.6 m deep (leaf area density 2 per m) standing on a ground of
    reflectance 0.5 in a 3 m tile, sun at 35 degrees, in units of 1/s m (s = 1e-3: kilometres);
    with repetitions 0 the tile stands alone."""
    crown = Crown((0.9 * s, 0.9 * s, 0.0), (2.1 * s, 2.1 * s, 0.6 * s), density=2.0 / s, reflectance=0.45,
                  transmittance=0.4)
    return SceneDescription(ground=0.5, sun=SUN_35, crowns=[crown], tile=SMALL_TILE * s, repetitions=repetitions,
                            image=2)


def two_crowns(s):
    """Two crowns in the 3 m tile of box_canopy: one standing on the ground, one raised over it."""
    crowns = [Crown((0.15 * s, 0.15 * s, 0.0), (1.35 * s, 1.35 * s, 0.9 * s), density=2.0 / s, reflectance=0.4,
                    transmittance=0.3),
              Crown((1.5 * s, 1.5 * s, 0.3 * s), (2.7 * s, 2.7 * s, 1.2 * s), density=2.0 / s, reflectance=0.4,
                    transmittance=0.3)]
    return SceneDescription(ground=0.2, sun=(0.3, 0.2, 1.0), crowns=crowns, tile=SMALL_TILE * s, image=2)


def cpu_forward_shares(q, s, n):
    r = q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([-1e9, 1e9]), num_photons=n, terrain_instance_id=0,
                               max_depth=64)
    return r, [r["terrain"][0], r["escaped"][0], r["grid"].sum()]


def cpu_flux_shares(q, s, n):
    r = q.simulate_flux_cpu(s, 1, 1, n, 1, max_depth=64)
    return r, [r["terrain"][0], r["escaped"][0], r["grid"].sum(), r["downwelling"].sum(), r["upwelling"].sum()]


def vulkan_forward_shares(q, s, n):
    r = s.simulate_forward_radiation(1, 1, np.float32([-1e9, 1e9]), n, 1, max_depth=64, terrain_instance_id=0)
    return r, [r["terrain"][0], r["escaped"][0], r["grid"].sum()]


def vulkan_flux_shares(q, s, n):
    r = s.simulate_flux(1, 1, n, 1, max_depth=64)
    return r, [r["terrain"][0], r["escaped"][0], r["grid"].sum(), r["downwelling"].sum(), r["upwelling"].sum()]


SHARE_RUNS = {"cpu forward": (cpu_scene, cpu_forward_shares), "cpu flux": (cpu_scene, cpu_flux_shares),
              "vulkan forward": (vulkan_scene, vulkan_forward_shares),
              "vulkan flux": (vulkan_scene, vulkan_flux_shares)}


@pytest.mark.parametrize("repetitions", [20, 0], ids=["periodic", "alone"])
@pytest.mark.parametrize("run", list(SHARE_RUNS))
def test_photon_run_shares_do_not_depend_on_the_length_unit(q, build, run, repetitions):
    kind, simulate = SHARE_RUNS[run]
    estimates = {}
    for unit, s in LENGTHS.items():
        scene = build(kind, box_canopy(s, repetitions))

        def shares(k):
            r, tallies = simulate(q, scene, PHOTONS * k)
            return np.array(tallies) / r["incident"][0]
        estimates[unit] = batch_estimate(shares)
    reference, reference_se = estimates["metres"]
    assert reference[0] > 0.2 and reference[2] > 0.02  # the ground and the leaves take their parts
    for unit in ("kilometres", "millimetres"):
        mean, se = estimates[unit]
        assert np.all(np.abs(mean - reference) <= 3.0 * np.hypot(se, reference_se) + 1e-6), (unit, mean, reference)


def roof_across_the_wall(s):
    """A white roof 4 m wide across the wall x = 10 of a 10 m tile, 1 m over a black ground, photons
    started 0.5 m over it, sun at 60 degrees from -x: some cross the wall just above the roof."""
    sun = (-math.sin(math.radians(60.0)), 0.0, math.cos(math.radians(60.0)))
    return SceneDescription(ground=0.0, sun=sun, trunks=[((8.0 * s, 0.0, 0.99 * s), (12.0 * s, 10.0 * s, s))],
                            trunk_reflectance=1.0, tile=10.0 * s, image=2)


FLUX_RUNS = {"cpu": (cpu_scene, lambda q, s, n: q.simulate_flux_cpu(s, 1, 1, n, 1)),
             "vulkan": (vulkan_scene, lambda q, s, n: s.simulate_flux(1, 1, n, 1))}


@pytest.mark.parametrize("backend", list(FLUX_RUNS))
def test_flux_over_surfaces_across_a_wall_does_not_depend_on_the_length_unit(q, build, backend):
    """Photons that cross the wall just above the roof land on it inside the tile, in any unit (a fixed
    5e-4 units past the wall was half a metre in kilometres, where the roof was met outside the grid)."""
    kind, simulate = FLUX_RUNS[backend]
    estimates = {}
    for unit, s in LENGTHS.items():
        scene = build(kind, roof_across_the_wall(s))
        scene.set_measurement_plane(1.5 * s)
        incident = 100.0 * s * s * 0.5

        def shares(k):
            r = simulate(q, scene, 2 * PHOTONS * k)
            return np.array([r["downwelling"].sum(), r["upwelling"].sum()]) / incident
        estimates[unit] = batch_estimate(shares)
    reference, reference_se = estimates["metres"]
    assert reference == pytest.approx([1.0, 0.4], abs=0.01)
    for unit in ("kilometres", "millimetres"):
        mean, se = estimates[unit]
        assert np.all(np.abs(mean - reference) <= 3.0 * np.hypot(se, reference_se)), (unit, mean, reference)


@pytest.mark.parametrize("scene", [box_canopy, two_crowns], ids=["box canopy", "two crowns"])
@pytest.mark.parametrize("unit", ["metres", "kilometres"])
def test_periodic_canopy_returns_to_the_sky_all_it_does_not_absorb(q, scene, unit):
    """Sun only: what escapes leaves upward (escaped - albedo is energy that left the landscape sideways or
    downward, which an infinite periodic canopy cannot do), and closes the balance."""
    s = cpu_scene(q, scene(LENGTHS[unit]))
    r = q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([-1e9, 1e9]), num_photons=400000,
                               brf_directions=np.float32([0.0, 0.0, 1.0]), num_brf_dirs=1, prob_sun=1.0,
                               max_depth=64, terrain_instance_id=0)
    incident = r["incident"][0]
    assert r["albedo"][0] > 0.1 * incident
    assert r["escaped"][0] - r["albedo"][0] <= 1e-5 * incident
    assert r["grid"].sum() + r["terrain"][0] + r["escaped"][0] == pytest.approx(incident, rel=1e-3)


# --------------------------------------------------------------------------- repetition counts

@pytest.mark.parametrize("backend", ["cpu", "vulkan"])
def test_views_through_media_do_not_depend_on_a_large_repetition_count(q, build, backend):
    """Shadow rays toward the sun and toward a view leave the box canopy's heights after a wall or two;
    wrapping on through the rest of the repetitions once ran into the media walk's step limit (128
    traces), and the ray counted as blocked: a black camera and a zero forward BRF."""
    kind = cpu_scene if backend == "cpu" else vulkan_scene
    values = {}
    for repetitions in (20, 200):
        s = build(kind, box_canopy(1.0, repetitions))
        if backend == "cpu":
            r = q.simulate_cpu(s, spp=16, outputs=["standard_error"])
        else:
            r = s.simulate_backward(spp=16, max_depth=16, outputs=["standard_error"])
        camera = (math.pi * r["payload"].mean(), math.pi * math.sqrt((r["standard_error"] ** 2).sum()) / r["payload"].size)
        forward = None
        if backend == "cpu":
            view = np.float32([0.5, 0.1, 0.86])
            f = q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([-1e9, 1e9]), num_photons=40000,
                                       brf_directions=view, num_brf_dirs=1, prob_sun=1.0, max_depth=64)
            forward = math.pi * f["brf"][0][0] / (f["incident"][0] * float(view[2] / np.linalg.norm(view)))
        values[repetitions] = camera, forward
    (camera, forward), (camera_large, forward_large) = values[20], values[200]
    assert camera[0] > 0.2
    assert abs(camera_large[0] - camera[0]) <= 3.0 * math.hypot(camera[1], camera_large[1])
    if forward is not None:
        assert forward > 0.2
        assert forward_large == pytest.approx(forward, rel=0.02)  # the same photons; only the longest flights differ


# A 45-degree sun: its unit vector rounds to the same floats whichever way it is
# computed, so a scene given (2, 0, 2) must store exactly what a scene given the
# unit vector stores, and every run gives the same bits.
SUN_45 = np.float32([2.0, 0.0, 2.0])
SUN_OFFSET = 8  # one band: after the ground, trunk, leaf and crown blocks of cross_backend_scenes.populate


def sun_canopy():
    crown = Crown((2.0, 2.0, 0.0), (8.0, 8.0, 1.5), density=1.5, reflectance=0.45, transmittance=0.4)
    return SceneDescription(ground=0.12, sun=(1.0, 0.0, 1.0), crowns=[crown], image=6)


def sun_runs(q, kind, s):
    if kind is cpu_scene:
        return cpu_camera(q, s)["payload"], cpu_forward(q, s, 20000)
    return vulkan_camera(q, s)["payload"], vulkan_forward(q, s, 20000)


@pytest.mark.parametrize("kind", [cpu_scene, vulkan_scene], ids=["cpu", "vulkan"])
@pytest.mark.parametrize("setter", ["set_emitter", "update_emitter_direction"])
def test_a_sun_direction_of_any_length_gives_the_results_of_its_unit_vector(q, build, kind, setter):
    unit = sun_runs(q, kind, build(kind, sun_canopy()))
    s = build(kind, sun_canopy())
    if setter == "set_emitter":
        s.set_emitter(0, SUN_45, SUN_OFFSET)
    else:
        s.update_emitter_direction(SUN_45)
    longer = sun_runs(q, kind, s)
    # Once 2 sqrt(2) times too bright in the camera, and "incident" 141 in place of E cos 45 A = 70.7.
    assert longer[1]["incident"][0] == pytest.approx(TILE * TILE * math.cos(math.radians(45.0)), rel=1e-4)
    np.testing.assert_array_equal(longer[0], unit[0])
    for key in ("incident", "terrain", "escaped", "grid"):
        np.testing.assert_array_equal(longer[1][key], unit[1][key], err_msg=key)


# Ten coefficients of a parametric sky with a bright circumsolar region.
SKY_COEFFICIENTS = [-1.0, -0.32, 10.0, -3.0, 0.45, 0.5, -2.0, 0.1, 0.0, 0.5]


@pytest.mark.parametrize("kind", [cpu_scene, vulkan_scene], ids=["cpu", "vulkan"])
def test_a_sky_sun_of_any_length_gives_the_sky_of_its_unit_vector(q, build, kind):
    images = []
    for sun in (SUN_45 / np.float32(np.linalg.norm(SUN_45)), SUN_45):
        s = build(kind, sun_canopy())
        s.upload_spectral_params(np.float32([0.12, 0.2, 0.45, 0.45, 0.4, 0.45, 0.45, 0.4, 1.0] + SKY_COEFFICIENTS))
        s.set_hw_sky(9, *(float(c) for c in sun))
        s.build()
        images.append(cpu_camera(q, s)["payload"] if kind is cpu_scene else vulkan_camera(q, s)["payload"])
    # (2, 0, 2) once saw the sun in every direction within 45 degrees of it, and the zenith normaliser of a zenith sun.
    assert images[0].mean() > 0.0
    np.testing.assert_array_equal(images[1], images[0])


LIDAR_DIRECTION = np.float32([0.28, 0.0, -0.96])  # a unit vector (7, 24, 25)
LIDAR_ORIGINS = np.float32([[1.0, 5.0, 20.0], [2.0, 3.0, 12.0]])


def lidar(q, kind, s, directions, direct):
    args = dict(pulse_origins=LIDAR_ORIGINS.ravel(), pulse_directions=directions.ravel(), num_pulses=2,
                beam_half_angle_rad=0.02, beam_samples_per_dim=3, max_range=40.0, direct_mode=direct)
    return q.simulate_lidar_cpu(s, **args) if kind is cpu_scene else s.simulate_lidar(**args)


@pytest.mark.parametrize("kind", [cpu_scene, vulkan_scene], ids=["cpu", "vulkan"])
@pytest.mark.parametrize("direct", [False, True], ids=["waveform", "direct"])
def test_lidar_pulses_of_any_length_return_where_their_unit_vectors_meet_the_ground(q, build, kind, direct):
    s = build(kind, SceneDescription(ground=0.3, image=2))
    unit = lidar(q, kind, s, np.tile(LIDAR_DIRECTION, 2), direct)
    longer = lidar(q, kind, s, np.float32([[1.4, 0.0, -4.8], [0.7, 0.0, -2.4]]), direct)  # 5 and 2.5 times
    # The ground at z = 0 along each pulse; once three ranges away and 5 times as bright.
    reach = LIDAR_ORIGINS[:, 2] / -LIDAR_DIRECTION[2]
    ground = LIDAR_ORIGINS + reach[:, None] * LIDAR_DIRECTION
    for r in (unit, longer):
        points = r["points"][np.argsort(r["points"][:, 7])]  # by pulse (the Vulkan order varies)
        assert points.shape[0] == 2
        np.testing.assert_allclose(points[:, :3], ground, atol=0.2)
        np.testing.assert_allclose(points[:, 6], reach, atol=0.2)
    order = [np.argsort(r["points"][:, 7]) for r in (unit, longer)]
    np.testing.assert_allclose(longer["points"][order[1]], unit["points"][order[0]], rtol=1e-5, atol=1e-6)
    if not direct:
        waveform = unit["waveform"]
        np.testing.assert_allclose(longer["waveform"], waveform, rtol=1e-5, atol=1e-5 * waveform.max())


BRF_VIEWS = np.float32([0.0, 0.0, 1.0, 0.6, 0.0, 0.8, -0.28, 0.0, 0.96])


@pytest.mark.parametrize("ground", [dict(ground=0.3), dict(ground_rpv=(0.3, 0.7, -0.2, 0.3))],
                         ids=["lambertian", "rpv"])
def test_forward_brf_views_of_any_length_give_the_brf_of_their_unit_vectors(q, ground):
    s = cpu_scene(q, SceneDescription(sun=(0.3, 0.0, 1.0), image=2, **ground))

    def brf(views):
        return cpu_forward_brf(q, s, views)

    unit, longer = brf(BRF_VIEWS), brf(BRF_VIEWS * np.float32([2.0, 2.0, 2.0, 0.5, 0.5, 0.5, 5.0, 5.0, 5.0]))
    # Once 2, 0.5 and 5 times the unit views' values for a Lambertian ground (its cosine), far more for RPV.
    np.testing.assert_allclose(longer["brf"], unit["brf"], rtol=1e-5)
    if "ground" in ground:
        incident = TILE * TILE / math.hypot(0.3, 1.0)  # E A cos(sun), E = 1
        expected = 0.3 / np.pi * BRF_VIEWS[2::3] * incident
        np.testing.assert_allclose(unit["brf"][:, 0], expected, rtol=1e-5)


def cpu_forward_brf(q, s, views):
    return q.simulate_forward_cpu(s, 1, 1, layer_heights=np.float32([0.0, 1.0]), num_photons=20000,
                                  brf_directions=views, num_brf_dirs=3, terrain_instance_id=0)
