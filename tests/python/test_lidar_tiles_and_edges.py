"""Lidar echoes depend on the scene alone: a pulse fired from any copy of the
periodic tile sees the same canopy, a beam whose ground point lies on a tile
wall or corner returns the echo of flat ground, and a beam through an edge or a
vertex that triangles of the ground share meets the ground once. On the CPU and
on Vulkan (the OptiX program on the host emulation: test_optix_lidar_programs)."""
import math

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from vulkan_support import TRACE_SHADER

pytestmark = pytest.mark.timeout(300, method="thread")

TILE = 10.0
RHO = 0.3
AREA = 0.1  # the runs' default sensor area, with a pulse energy of 1


@pytest.fixture(params=["cpu", "vulkan"])
def backend(request, q):
    """(scene builder, lidar run) on one backend."""
    if request.param == "cpu":
        return (lambda d: cpu_scene(q, d),
                lambda s, o, d, **kw: q.simulate_lidar_cpu(s, o.ravel(), d.ravel(), len(o), **kw))
    context = request.getfixturevalue("vk_context")
    return (lambda d: vulkan_scene(q, context, TRACE_SHADER, d),
            lambda s, o, d, **kw: s.simulate_lidar(o.ravel(), d.ravel(), len(o), **kw))


def aimed(targets, zenith_deg, azimuth_deg, height):
    """Pulses from `height` above each target, tilted by the zenith angle toward the
    azimuth: (origins, unit directions, slant ranges)."""
    t, a = math.radians(zenith_deg), math.radians(azimuth_deg)
    d = np.array([math.sin(t) * math.cos(a), math.sin(t) * math.sin(a), -math.cos(t)])
    slant = height / math.cos(t)
    origins = np.asarray(targets, float) - slant * d
    return origins.astype(np.float32), np.tile(d, (len(origins), 1)).astype(np.float32), np.full(len(origins), slant)


def flat_ground_echo(zenith_deg, slant):
    """E rho A cos(theta) / (pi R^2) of a Lambertian ground."""
    return RHO * AREA * math.cos(math.radians(zenith_deg)) / (math.pi * slant ** 2)


# --------------------------------------------------------------------------- pulses from any copy of the tile

# Trunks and a crown across the walls x = 10 and y = 10, a leaf cluster inside.
FOREST = SceneDescription(ground=RHO, trunks=[((9.2, 3.0, 0.0), (10.8, 4.5, 6.0)), ((2.0, 9.0, 0.0), (3.5, 11.0, 4.0))],
                          trunk_reflectance=0.5, leaf_clusters=[((5.0, 5.5, 5.0), 0.5, 60, 3)],
                          crowns=[Crown((7.0, 7.5, 3.0), (12.0, 12.5, 7.0), density=0.6, reflectance=0.45,
                                        transmittance=0.1)], image=2)
PULSE_XY = [(5.3, 5.7), (9.7, 3.6), (0.4, 9.6), (2.6, 0.3), (7.9, 8.8), (9.95, 9.9)]
DIRECTIONS = [(0.0, 0.0), (30.0, 20.0), (25.0, 200.0), (40.0, 300.0)]  # zenith, azimuth
COPIES = [(1, 0), (-1, 0), (0, 3), (-2, -5), (7, 1)]


def forest_pulses(shift):
    origins, directions = [], []
    for zenith, azimuth in DIRECTIONS:
        o, d, _ = aimed([(x + shift[0] * TILE, y + shift[1] * TILE, 0.0) for x, y in PULSE_XY], zenith, azimuth, 25.0)
        origins.append(o)
        directions.append(d)
    return np.concatenate(origins), np.concatenate(directions)


def test_a_pulse_from_any_copy_of_the_tile_returns_the_same_waveform(backend):
    build, lidar = backend
    s = build(FOREST)
    base_o, base_d = forest_pulses((0, 0))
    base = lidar(s, base_o, base_d, beam_samples_per_dim=3, beam_half_angle_rad=0.01)
    points = lidar(s, base_o, base_d, direct_mode=True)
    waveform = base["waveform"]
    assert (waveform.sum(axis=(1, 2)) > 0.0).all()
    for k, m in COPIES:
        o, d = forest_pulses((k, m))
        moved = lidar(s, o, d, beam_samples_per_dim=3, beam_half_angle_rad=0.01)
        np.testing.assert_allclose(moved["waveform"], waveform, rtol=1e-4, atol=1e-4 * waveform.max(),
                                   err_msg=f"pulses moved by {k} x {m} tiles")
        moved_points = lidar(s, o, d, direct_mode=True)["points"]
        assert np.array_equal(moved_points[:, 7], points["points"][:, 7])
        expected = points["points"] + np.float32([k * TILE, m * TILE, 0, 0, 0, 0, 0, 0])
        np.testing.assert_allclose(moved_points, expected, rtol=1e-4, atol=1e-4 * TILE)


def test_the_tile_copies_agree_with_the_cpu(q, vk_context):
    cpu, vk = cpu_scene(q, FOREST), vulkan_scene(q, vk_context, TRACE_SHADER, FOREST)
    o, d = forest_pulses((-2, 3))
    args = dict(pulse_origins=o.ravel(), pulse_directions=d.ravel(), num_pulses=len(o), beam_samples_per_dim=3,
                beam_half_angle_rad=0.01)
    c = q.simulate_lidar_cpu(cpu, **args)["waveform"]
    v = vk.simulate_lidar(**args)["waveform"]
    np.testing.assert_allclose(v, c, rtol=2e-3, atol=2e-3 * c.max())


# --------------------------------------------------------------------------- ground points on walls and corners

ON_WALLS = [(0.0, 5.0), (10.0, 5.0), (5.0, 0.0), (5.0, 10.0), (0.0, 0.0), (10.0, 10.0), (0.0, 10.0), (10.0, 0.0)]


@pytest.mark.parametrize("zenith", [0.0, 30.0])
@pytest.mark.parametrize("height", [3.0, 20.0])
def test_a_ground_point_on_a_wall_or_corner_returns_the_flat_ground_echo(backend, zenith, height):
    """Every azimuth, from inside the tile column and (at 20 m) from beside it."""
    build, lidar = backend
    s = build(SceneDescription(ground=RHO, image=2))
    targets = [(x, y, 0.0) for x, y in ON_WALLS + [(5.0, 5.0), (0.001, 5.0)]]
    for azimuth in (0.0, 90.0, 180.0, 270.0, 45.0, 200.0):
        o, d, slant = aimed(targets, zenith, azimuth, height)
        echo = lidar(s, o, d)["waveform"].sum(axis=(1, 2))
        np.testing.assert_allclose(echo, flat_ground_echo(zenith, slant), rtol=1e-4,
                                   err_msg=f"azimuth {azimuth}: pulses aimed at {targets}")


def test_a_pulse_far_above_crossing_more_walls_than_the_repetitions_returns_its_echo(backend):
    """From 300 m at 25 degrees a beam crosses 14 walls before it reaches the ground."""
    build, lidar = backend
    s = build(SceneDescription(ground=RHO, repetitions=2, image=2))
    o, d, slant = aimed([(3.0, 4.0, 0.0), (10.0, 6.0, 0.0)], 25.0, 150.0, 300.0)
    echo = lidar(s, o, d, max_range=400.0)["waveform"].sum(axis=(1, 2))
    np.testing.assert_allclose(echo, flat_ground_echo(25.0, slant), rtol=1e-4)


# --------------------------------------------------------------------------- triangle edges and vertices

def two_triangle_ground(q, s, periodic):
    """make_ground_plane's two triangles over [0, 10] x [0, 10], sharing the edge
    from (10, 0) to (0, 10): alone, or as the periodic tile (its vertices then
    shared with the copies across the walls)."""
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([RHO, 1.0]))
    material = s.add_material(0, 0)
    g = q.make_ground_plane(5.0, 5.0, 0, 100.0)
    assert len(g["indices"]) == 2
    mesh = s.add_mesh(np.asarray(g["vertices"], np.float32), np.asarray(g["normals"], np.float32),
                      np.asarray(g["indices"], np.int32), material)
    s.add_instance(mesh, 5.0, 5.0, 0.0, 1.0)
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), 1)
    if periodic:
        s.set_repetitive(20, TILE, TILE)
    s.build()
    return s


ON_THE_EDGE = [(5.0, 5.0), (1.7, 8.3), (8.25, 1.75), (3.3, 6.7)]
OFF_IT = [(2.0, 3.0), (7.5, 6.0)]
VERTICES = [(10.0, 0.0), (0.0, 10.0), (0.0, 0.0), (10.0, 10.0)]


@pytest.mark.parametrize("periodic", [False, True], ids=["alone", "periodic"])
def test_beams_through_shared_edges_and_vertices_meet_the_ground_once(q, request, backend, periodic):
    build, lidar = backend
    scene = (q.EmbreeSceneManager() if request.node.callspec.params["backend"] == "cpu"
             else q.VulkanSceneManager(request.getfixturevalue("vk_context"), TRACE_SHADER))
    s = two_triangle_ground(q, scene, periodic)
    targets = [(x, y, 0.0) for x, y in ON_THE_EDGE + OFF_IT + (VERTICES if periodic else [])]
    o, d, slant = aimed(targets, 0.0, 0.0, 20.0)
    for samples in range(1, 17):
        echo = lidar(s, o, d, beam_samples_per_dim=samples)["waveform"].sum(axis=(1, 2))
        np.testing.assert_allclose(echo, flat_ground_echo(0.0, slant), rtol=1e-4,
                                   err_msg=f"beam_samples_per_dim {samples}: pulses aimed at {targets}")
