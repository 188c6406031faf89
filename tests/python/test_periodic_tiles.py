"""The periodic tile is translation-invariant: geometry reaching past a tile wall
comes back through the opposite wall, so moving the whole infinite scene
changes no tile-averaged result, on the CPU and on Vulkan."""
import math

import numpy as np
import pytest

from cross_backend_scenes import (Crown, SceneDescription, box_mesh, camera_matrix, cpu_scene, square_mesh,
                                  vulkan_scene)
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
    """(scene builder, camera run, forward run, flux run) on one backend."""
    if request.param == "cpu":
        return (lambda d: cpu_scene(q, d),
                lambda s, spp, depth: q.simulate_cpu(s, spp=spp, max_depth=depth, outputs=["standard_error"]),
                lambda s, n, heights: q.simulate_forward_cpu(s, 1, 1, layer_heights=heights, num_photons=n,
                                                            num_bands=1, terrain_instance_id=0),
                lambda s, n: q.simulate_flux_cpu(s, 1, 1, n, 1))
    context = request.getfixturevalue("vk_context")
    return (lambda d: vulkan_scene(q, context, TRACE_SHADER, d),
            lambda s, spp, depth: s.simulate_backward(spp=spp, max_depth=depth, outputs=["standard_error"]),
            lambda s, n, heights: s.simulate_forward_radiation(1, 1, heights, n, 1, terrain_instance_id=0),
            lambda s, n: s.simulate_flux(1, 1, n, 1))


@pytest.mark.parametrize("where", list(ROOFS))
def test_roof_gives_the_same_brf_and_albedo_wherever_it_lies(backend, where):
    build, camera, forward, _ = backend
    s = build(roof(*ROOFS[where]))
    brf, se = camera_brf(camera(s, 16, 2))
    assert brf == pytest.approx(0.4, abs=4.0 * se + 2e-3)
    n = 20000
    r = forward(s, n, np.array([0.0, 2.0], np.float32))
    albedo = 1.0 - r["terrain"][0] / (TILE * TILE)  # the black ground takes all the roof does not return
    assert albedo == pytest.approx(0.4, abs=4.0 * math.sqrt(0.24 / n))


# Two trees on a 10 m tile, with turbid or opaque crowns (boxes 4 m wide, 3 m
# deep), and the same infinite scene moved so that the crowns overhang x = X
# and y = Y by 1.1 m (about half their half width).
STAND = [(2.5, 2.5), (7.0, 7.0)]
NOTHING_CROSSES = (0.3, 0.4)
OVERHANGING = (2.1, 6.6)


def moved(point, shift):
    return tuple((p + s) % TILE for p, s in zip(point, shift))


def forest(shift, turbid):
    """The stand moved by `shift` (each tree taken back into the tile: the same infinite scene)."""
    boxes = [((x - 2.0, y - 2.0, 2.0), (x + 2.0, y + 2.0, 5.0)) for x, y in (moved(p, shift) for p in STAND)]
    if turbid:
        crowns = [Crown(lo, hi, density=0.6, reflectance=0.4, transmittance=0.3) for lo, hi in boxes]
        return SceneDescription(ground=0.2, sun=(0.3, 0.2, 1.0), crowns=crowns, image=8)
    return SceneDescription(ground=0.2, sun=(0.3, 0.2, 1.0), trunks=boxes, trunk_reflectance=0.4, image=8)


def boxes(description):
    return [(c.lo, c.hi) for c in description.crowns] + description.trunks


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


def counted_se(value, incident, n):
    """Standard error of a photon tally from its count (a fraction of the
    incident energy, or a crossing count above 1), widened by 1.5 for the
    spread of photon weights."""
    f = max(value / incident, 1e-6)
    return 1.5 * incident * math.sqrt(f * abs(1.0 - f) / n if f < 1.0 else f / n)


@pytest.mark.parametrize("turbid", [False, True], ids=["opaque crowns", "turbid crowns"])
def test_forest_results_do_not_depend_on_where_the_walls_fall(backend, turbid):
    build, camera, forward, flux = backend
    scenes = [build(forest(shift, turbid)) for shift in (NOTHING_CROSSES, OVERHANGING)]
    for zenith in (0.0, 30.0, 50.0, -50.0):
        values = []
        for s in scenes:
            tile_footprint_sensor(s, zenith)
            values.append(camera_brf(camera(s, 24, 6)))
        (a, sa), (b, sb) = values
        assert agree(a, b, sa, sb), (zenith, a, b, sa, sb)
    n = 20000
    heights = np.array([0.0, 2.0, 5.0], np.float32)
    incident = TILE * TILE / np.linalg.norm((0.3, 0.2, 1.0))
    runs = [forward(s, n, heights) for s in scenes]
    fluxes = [flux(s, n) for s in scenes]
    tallies = {"vegetation": [r["grid"].sum() for r in runs], "ground": [r["terrain"][0] for r in runs],
               "downwelling": [r["downwelling"].sum() for r in fluxes],
               "upwelling": [r["upwelling"].sum() for r in fluxes]}
    for key, (a, b) in tallies.items():
        assert agree(a, b, counted_se(a, incident, n), counted_se(b, incident, n)), (key, a, b)


def test_energy_closes_on_a_crossing_scene(backend):
    """Media runs tally what escapes too: vegetation, ground and sky take all that comes in
    (to the roulette's noise, about 1e-4 with these photons)."""
    build, _, forward, flux = backend
    s = build(forest(OVERHANGING, True))
    n = 200000
    incident = TILE * TILE / np.linalg.norm((0.3, 0.2, 1.0))
    for r in forward(s, n, np.array([0.0, 2.0, 5.0], np.float32)), flux(s, n):
        assert r["incident"][0] == pytest.approx(incident, rel=1e-5)
        assert r["grid"].sum() + r["terrain"][0] + r["escaped"][0] == pytest.approx(incident, rel=5e-4)


# --------------------------------------------------------------------------- SIF source grids at the walls

def sif_grid_image(q, lo_x, build):
    """SIF-only nadir image (20 columns of 0.5 m) of a dense crown 4 m wide standing from x = lo_x, whose
    leaves emit the instance's SIF source grid: 1 in the crown's west half, 3 in its east half. The rows
    over the crown, with their standard errors."""
    lo, hi = (lo_x, 0.5, 1.0), (lo_x + 4.0, 4.5, 4.0)
    s = build(SceneDescription(ground=0.0, crowns=[Crown(lo, hi, density=8.0)], image=20))
    f32 = lambda *v: np.array(v, np.float32)
    cells = f32(0, 0, 1, 3)  # per instance (ground, crown) and grid cell, one orientation bin
    s.set_instance_sif_spectra(f32(0.0, 0.5), 1)
    s.set_instance_sif_source_fields(cells, f32(0, 0.5), cells, np.zeros(4, np.float32), f32(0, 0, 0, *lo),
                                     f32(TILE, TILE, 0, *hi), np.int32([1, 1, 1, 2, 1, 1]), 1, 2, 1, 1)
    s.set_sif_only_mode(True)
    if isinstance(s, q.EmbreeSceneManager):
        r = q.simulate_cpu(s, spp=16, max_depth=2, outputs=["standard_error"])
    else:
        r = s.simulate_backward(spp=16, max_depth=2, outputs=["standard_error"])
    return r["payload"][1:9, :, 0], r["standard_error"][1:9, :, 0]


def columns_mean(image, columns):
    values, errors = image
    return values[:, columns].mean(), math.sqrt((errors[:, columns] ** 2).sum()) / values[:, columns].size


@pytest.mark.parametrize("on_vulkan", [False, True], ids=["cpu", "vulkan"])
def test_sif_source_grids_are_read_where_the_leaf_lies_in_its_crown(q, request, on_vulkan):
    """Moved across the wall x = X the crown is met through the opposite wall as its periodic image, whose
    leaves read the grid cell where they lie in the crown itself: its image is the crown's inside the
    tile, moved by whole pixels."""
    if on_vulkan:
        context = request.getfixturevalue("vk_context")
        build = lambda d: vulkan_scene(q, context, TRACE_SHADER, d)
    else:
        build = lambda d: cpu_scene(q, d)
    inside, across = sif_grid_image(q, 3.5, build), sif_grid_image(q, 8.5, build)
    for columns in ([7, 8, 9], [10, 11, 12, 13, 14]):  # the crown west and east of where the wall falls
        (a, sa), (b, sb) = columns_mean(inside, columns), columns_mean(across, [(c + 10) % 20 for c in columns])
        assert a > 0.5 and agree(a, b, sa, sb), (columns, a, b)


# --------------------------------------------------------------------------- the repetition count

NADIR = np.float32([0.0, 0.0, 1.0])


def one_tree(repetitions):
    """A box tree over a grey ground in a periodic tile under an oblique sun."""
    return SceneDescription(repetitions=repetitions, ground=0.3, sun=(0.5, 0.3, 1.0),
                            trunks=[((4.0, 4.0, 0.0), (6.0, 6.0, 4.0))], image=8)


def with_an_unused_medium(s):
    """Declares a vegetation medium on the leaf material, which no instance uses: camera paths then take
    the walk through media, whose sun rays step through the tile walls."""
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                               np.int32([-1, -1, 0]))
    s.build()
    return s


@pytest.mark.parametrize("on_vulkan", [False, True], ids=["cpu", "vulkan"])
def test_a_larger_repetition_count_loses_no_light(q, request, on_vulkan):
    """A sun ray wraps across the walls until it has risen out of the scene, whatever the count allows, so
    the camera and BRF runs give the same nadir BRF at every count."""
    if on_vulkan:
        context = request.getfixturevalue("vk_context")
        build = lambda d: vulkan_scene(q, context, TRACE_SHADER, d)
        camera = lambda s: s.simulate_backward(spp=16, max_depth=3, outputs=["standard_error"])
        brf_run = lambda s, n: float(s.simulate_brf(NADIR, n, 3)["brf"][0, 0])
    else:
        build = lambda d: cpu_scene(q, d)
        camera = lambda s: q.simulate_cpu(s, spp=16, max_depth=3, outputs=["standard_error"])
        brf_run = lambda s, n: float(q.simulate_brf_cpu(s, NADIR, n, 3)["brf"][0, 0])
    n = 4096
    runs = {}
    for repetitions in (20, 127, 128, 1000):
        s = with_an_unused_medium(build(one_tree(repetitions)))
        runs[repetitions] = (*camera_brf(camera(s)), brf_run(s, n))
    brf, se, summed = runs[20]
    assert brf > 0.2 and summed > 0.0
    for repetitions, (other, other_se, other_summed) in runs.items():
        assert agree(other, brf, other_se, se), (repetitions, other, brf)
        # Both runs draw the same streams; a sample is at most about twice the mean.
        assert other_summed == pytest.approx(summed, rel=3.0 / math.sqrt(n)), (repetitions, other_summed, summed)


# --------------------------------------------------------------------------- Turbid radiation

@pytest.mark.parametrize("on_vulkan", [False, True], ids=["cpu", "vulkan"])
@pytest.mark.parametrize("repetitions", [20, 1000])
def test_turbid_sun_walk_sees_a_periodic_slab_at_the_tile_edges_as_in_the_middle(q, request, on_vulkan,
                                                                                   repetitions):
    """A slab of spherical leaves filling the tile (its sides on the walls) under a 40 degree sun:
    every sample's sunlit probability is exp(-0.5 LAD path) with the path to the slab top, whatever
    number of walls the repetition count lets the sun walk cross."""
    density, height, zenith = 0.8, 2.0, math.radians(40.0)
    s = (q.VulkanSceneManager(request.getfixturevalue("vk_context"), TRACE_SHADER) if on_vulkan
         else q.EmbreeSceneManager())
    material = s.add_material(0, -1)
    v, n, t = box_mesh((0.0, 0.0, 0.0), (TILE, TILE, height))
    slab = s.add_instance(s.add_mesh(v, n, t, material), 0.0, 0.0, 0.0, 1.0)
    s.set_optical_turbid_media(np.float32([density]), np.int32([0]), np.int32([1]), np.float32([0.1]), np.int32([0]))
    s.set_repetitive(repetitions, TILE, TILE)
    s.build()
    edge = [0.02, 9.98]
    xy = [(x, y) for x in edge + [5.0] for y in edge + [5.0]]
    positions = np.float32([(x, y, z) for x, y in xy for z in (0.5, 1.5)])
    k = len(positions)
    sun = (math.sin(zenith) * 0.6, math.sin(zenith) * 0.8, math.cos(zenith))
    args = dict(
        positions=positions, normals=np.tile(np.float32([0, 0, 1]), (k, 1)), medium_ids=np.zeros(k, np.int32),
        instance_ids=np.full(k, slab, np.int32), active_medium_offsets=np.zeros(k + 1, np.int32),
        active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
        sun_irradiance=np.float32([1000.0]), sky_diffuse_radiance=np.zeros(1, np.float32),
        medium_reflectance=np.zeros((1, 1), np.float32), medium_back_reflectance=np.zeros((1, 1), np.float32),
        medium_transmittance=np.zeros((1, 1), np.float32), instance_lw_radiance=np.zeros(0, np.float32),
        instance_emissivity=np.zeros(0, np.float32), rays_per_sample=1, max_depth=1,
        sun_dir_x=sun[0], sun_dir_y=sun[1], sun_dir_z=sun[2])
    out = s.run_turbid_leaf_rrt_gpu(**args) if on_vulkan else q.run_turbid_leaf_rrt_cpu(s, **args)
    sunlit = out["payload"][4]
    path = (height - positions[:, 2]) / math.cos(zenith) - 0.0002  # the walk starts 2e-4 toward the sun
    np.testing.assert_allclose(sunlit, np.exp(-0.5 * density * path), atol=1e-4)


def slab_on_a_ground(s, density, height, ground_albedo):
    """A slab of spherical leaves filling the tile (its sides on the walls) a centimetre over a ground that
    covers the tile, repeated 20 times; the slab's instance id."""
    material = s.add_material(0, -1)
    v, n, t = box_mesh((0.0, 0.0, 0.0), (TILE, TILE, height))
    slab = s.add_instance(s.add_mesh(v, n, t, material), 0.0, 0.0, 0.0, 1.0)
    v, n, t = square_mesh((0.0, 0.0), (TILE, TILE), -0.01)
    s.add_instance(s.add_mesh(v, n, t, s.add_material(0, -1, [ground_albedo])), 0.0, 0.0, 0.0, 1.0)
    s.set_optical_turbid_media(np.float32([density]), np.int32([0]), np.int32([1]), np.float32([0.1]),
                               np.int32([0, -1]))
    s.set_repetitive(20, TILE, TILE)
    s.build()
    return slab


def e3(tau):
    """The exponential integral E3: the diffuse transmittance of an isotropic sky through depth tau is 2 E3."""
    mu = (np.arange(20000) + 0.5) / 20000
    return float(np.mean(mu * np.exp(-tau / mu)))


# Leaves in the middle of the tile, just inside each wall and in a corner.
SPOTS = [(5.0, 5.0), (0.02, 5.0), (9.98, 5.0), (5.0, 0.02), (5.0, 9.98), (0.02, 9.98)]
RRT_SLABS = {  # leaf reflectance, transmittance, ground albedo, sun irradiance, path depth
    "black": (0.0, 0.0, 0.0, 0.0, 2),  # the slab's top face and the sky: walls spend no depth
    "scattering": (0.45, 0.4, 0.3, 1000.0, 12),
}


@pytest.mark.parametrize("on_vulkan", [False, True], ids=["cpu", "vulkan"])
@pytest.mark.parametrize("optics", RRT_SLABS.values(), ids=RRT_SLABS.keys())
def test_turbid_scattered_rays_see_a_periodic_slab_at_the_tile_edges_as_in_the_middle(q, request, on_vulkan,
                                                                                        optics):
    """Leaves at mid-height of an infinite slab over a ground, under a unit sky: wherever the leaf lies in
    the tile its irradiance is the same. With black leaves and ground the top sees the sky through the
    slab, 2 pi E3(0.5 LAD depth), and the bottom nothing."""
    rho, tau, albedo, sun, depth = optics
    density, height, copies = 0.8, 2.0, 8
    s = (q.VulkanSceneManager(request.getfixturevalue("vk_context"), TRACE_SHADER) if on_vulkan
         else q.EmbreeSceneManager())
    slab = slab_on_a_ground(s, density, height, albedo)
    positions = np.float32([(x, y, 0.5 * height) for x, y in SPOTS for _ in range(copies)])
    k = len(positions)
    zenith = math.radians(40.0)
    args = dict(
        positions=positions, normals=np.tile(np.float32([0, 0, 1]), (k, 1)), medium_ids=np.zeros(k, np.int32),
        instance_ids=np.full(k, slab, np.int32), active_medium_offsets=np.zeros(k + 1, np.int32),
        active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=1,
        sun_irradiance=np.float32([sun]), sky_diffuse_radiance=np.float32([1.0]),
        medium_reflectance=np.float32([[rho]]), medium_back_reflectance=np.float32([[rho]]),
        medium_transmittance=np.float32([[tau]]), instance_lw_radiance=np.zeros(0, np.float32),
        instance_emissivity=np.zeros(0, np.float32), rays_per_sample=64, max_depth=depth,
        sun_dir_x=math.sin(zenith) * 0.6, sun_dir_y=math.sin(zenith) * 0.8, sun_dir_z=math.cos(zenith))
    out = s.run_turbid_leaf_rrt_gpu(**args) if on_vulkan else q.run_turbid_leaf_rrt_cpu(s, **args)
    top, bottom = (out["payload"][side][0].reshape(len(SPOTS), copies) for side in (0, 1))
    for values in (top, bottom):
        mean, se = values.mean(axis=1), values.std(axis=1, ddof=1) / math.sqrt(copies)
        assert np.all(np.abs(mean[1:] - mean[0]) <= 4.0 * np.hypot(se[1:], se[0])), (mean, se)
    if sun == 0.0:
        expected = 2.0 * math.pi * e3(0.5 * density * 0.5 * height)
        se = top.std(ddof=1) / math.sqrt(top.size)
        assert abs(top.mean() - expected) <= 4.0 * se + 1e-3 * expected, (top.mean(), expected, se)
        assert bottom.max() < 1e-3


# --------------------------------------------------------------------------- lidar, energy balance, 9 x 9 block

def nadir_pulse_grid(shift, per_side=10, height=20.0):
    """Nadir pulses on a regular grid over the tile (off the crowns' edges), moved with the scene."""
    step = TILE / per_side
    xy = [moved(((i + 0.3) * step, (j + 0.3) * step), shift) for i in range(per_side) for j in range(per_side)]
    origins = np.float32([(x, y, height) for x, y in xy]).ravel()
    directions = np.tile(np.float32([0.0, 0.0, -1.0]), len(xy))
    return origins, directions, len(xy)


@pytest.mark.parametrize("turbid", [False, True], ids=["opaque crowns", "turbid crowns"])
def test_lidar_energy_over_the_tile_does_not_depend_on_where_the_walls_fall(q, vk_context, turbid):
    """The pulses move with the scene, so each sees the same canopy: the energies agree closely."""
    energies = []
    for make in (lambda d: cpu_scene(q, d), lambda d: vulkan_scene(q, vk_context, TRACE_SHADER, d)):
        for shift in (NOTHING_CROSSES, OVERHANGING):
            s = make(forest(shift, turbid))
            origins, directions, n = nadir_pulse_grid(shift)
            run = q.simulate_lidar_cpu if hasattr(s, "trace_closest_cpu") else None
            r = (s.simulate_lidar(origins, directions, n, beam_samples_per_dim=2) if hasattr(s, "simulate_lidar")
                 else q.simulate_lidar_cpu(s, origins, directions, n, beam_samples_per_dim=2))
            energies.append(float(r["waveform"].sum()))
    cpu_inside, cpu_crossing, vk_inside, vk_crossing = energies
    assert cpu_inside > 0.0
    assert cpu_crossing == pytest.approx(cpu_inside, rel=2e-3)
    assert vk_crossing == pytest.approx(vk_inside, rel=2e-3)
    assert vk_inside == pytest.approx(cpu_inside, rel=2e-3)


@pytest.mark.parametrize("on_vulkan", [False, True], ids=["cpu", "vulkan"])
def test_energy_balance_of_the_crowns_does_not_depend_on_where_the_walls_fall(q, request, on_vulkan):
    """Sun and sky on the faces of the opaque crowns (energy balance), summed by area."""
    sun = np.float32((0.3, 0.2, 1.0)) / np.linalg.norm((0.3, 0.2, 1.0))
    # The crowns' faces, the same in both placements (the ground's two triangles first).
    area = np.asarray(cpu_scene(q, forest(NOTHING_CROSSES, False)).get_primitive_areas())[2:]
    totals = []
    for shift in (NOTHING_CROSSES, OVERHANGING):
        if on_vulkan:
            s = vulkan_scene(q, request.getfixturevalue("vk_context"), TRACE_SHADER, forest(shift, False))
            top, bottom = s.run_energy_balance_gpu(0, 64, 1000.0, 40.0, 0.0, *map(float, sun), True)
        else:
            s = cpu_scene(q, forest(shift, False))
            top, bottom = q.run_energy_balance_cpu(s, 64, 8, 0, np.float32([1000.0]), [40.0], 0.0,
                                                   *map(float, sun), True)
        totals.append(float(((np.asarray(top)[2:] + np.asarray(bottom)[2:]) * area).sum()))
    assert totals[0] > 0.0
    assert totals[1] == pytest.approx(totals[0], rel=0.01)


def block_of_copies(shift, copies=9):
    """The crossing turbid stand repeated explicitly over copies x copies tiles (not periodic); the
    central tile is [40, 50] x [40, 50]."""
    half = copies // 2
    base = forest(shift, True)
    crowns = [Crown((c.lo[0] + (i + half) * TILE, c.lo[1] + (j + half) * TILE, c.lo[2]),
                    (c.hi[0] + (i + half) * TILE, c.hi[1] + (j + half) * TILE, c.hi[2]),
                    density=c.density, reflectance=c.reflectance, transmittance=c.transmittance)
              for c in base.crowns for i in range(-half, half + 1) for j in range(-half, half + 1)]
    return SceneDescription(tile=copies * TILE, repetitions=0, ground=base.ground, sun=base.sun, crowns=crowns,
                            image=8)


def test_periodic_tile_matches_an_explicit_block_of_copies(backend):
    build, camera, _, _ = backend
    periodic, block = build(forest(OVERHANGING, True)), build(block_of_copies(OVERHANGING))
    for zenith in (0.0, 30.0, 50.0, -50.0):
        width = TILE * math.cos(math.radians(zenith))
        values = []
        for s, extent in ((periodic, TILE), (block, 9 * TILE)):
            s.set_sensor(0, 8, 8, width, TILE, camera_matrix(extent, zenith).ravel())
            values.append(camera_brf(camera(s, 24, 6)))
        (a, sa), (b, sb) = values
        assert agree(a, b, sa, sb), (zenith, a, b, sa, sb)
