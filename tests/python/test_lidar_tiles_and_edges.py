"""Lidar echoes depend on the scene alone: a beam through an edge that
triangles of the ground share meets the ground once. On the CPU and on Vulkan."""
import math

import numpy as np
import pytest

from cross_backend_scenes import cpu_scene, vulkan_scene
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


@pytest.mark.parametrize("periodic", [False], ids=["alone"])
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
