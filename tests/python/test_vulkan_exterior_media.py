"""Leaves that fill the outside of a closed box, written the two ways that mean
the same: an outward-wound box with orientation -1, and an inward-wound box
(indices reversed, normals negated) with orientation +1. The box z 0.5-2.5
fills the periodic tile, so the leaves lie below 0.5 and above 2.5; every run
starts inside them and must see them on both backends."""
import numpy as np
import pytest

from cross_backend_scenes import box_mesh, square_mesh
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

TILE = 10.0
BOX = (0.5, 2.5)
SIGMA = 0.5  # spherical leaves, leaf area density 1: G = 1/2
SPELLINGS = ("outward, orientation -1", "inward, orientation +1")
BACKENDS = ("cpu", pytest.param("vulkan", marks=VULKAN_TIMEOUT))


def populate(s, spelling, plane=BOX[1], ground=0.0):
    s.set_num_bands(1)
    s.upload_spectral_params(np.array([ground, 0.0, 0.0, 0.0, 1.0], np.float32))
    ground_material = s.add_material(0, 0)
    leaves = s.add_material(13, 1, [0.0, 0.0])
    v, n, t = square_mesh((0.0, 0.0), (TILE, TILE), 0.0)
    s.add_instance(s.add_mesh(v, n, t, ground_material), 0.0, 0.0, 0.0, 1.0)
    v, n, t = box_mesh((0.0, 0.0, BOX[0]), (TILE, TILE, BOX[1]))
    orientation = -1
    if spelling == SPELLINGS[1]:
        t, n, orientation = np.ascontiguousarray(t[:, ::-1]), -n, 1
    s.add_instance(s.add_mesh(v, n, t, leaves), 0.0, 0.0, 0.0, 1.0)
    s.set_optical_turbid_media(np.array([1.0], np.float32), np.array([0], np.int32),
                               np.array([orientation], np.int32), np.array([0.0], np.float32),
                               np.array([-1, 0], np.int32))
    s.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 4)
    s.set_repetitive(20, TILE, TILE)
    s.set_measurement_plane(plane)
    s.build()
    return s


@pytest.fixture
def scene(q, request):
    def make(backend, spelling, **kw):
        if backend == "cpu":
            return populate(q.EmbreeSceneManager(), spelling, **kw)
        return populate(q.VulkanSceneManager(request.getfixturevalue("vk_context"), TRACE_SHADER), spelling, **kw)
    return make


def leaf_path_below(z):
    """Leaf path of a vertical ray from height z down to the ground."""
    return (z - BOX[1]) + BOX[0]


PHOTONS = 200_000
PHOTON_RUNS = {
    "forward": lambda q, b, s: (q.simulate_forward_cpu(s, layer_heights=np.array([-1, 0.25], np.float32),
                                                       num_photons=PHOTONS, terrain_instance_id=0) if b == "cpu" else
                                s.simulate_forward_radiation(1, 1, np.array([-1, 0.25], np.float32), PHOTONS, 1,
                                                             terrain_instance_id=0)),
    "flux": lambda q, b, s: q.simulate_flux_cpu(s, 1, 1, PHOTONS, 1) if b == "cpu" else s.simulate_flux(1, 1, PHOTONS, 1),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("run", list(PHOTON_RUNS))
@pytest.mark.parametrize("plane", [2.5, 3.5])
def test_photons_start_inside_the_leaves(q, scene, backend, run, plane):
    # Photons enter at z0 = plane + 0.1, inside the leaves, and reach the black ground through Beer's law.
    expected = np.exp(-SIGMA * leaf_path_below(plane + 0.1))
    se = np.sqrt(expected * (1 - expected) / PHOTONS)
    shares = []
    for spelling in SPELLINGS:
        r = PHOTON_RUNS[run](q, backend, scene(backend, spelling, plane=plane))
        shares.append(r["terrain"][0] / r["incident"][0])
    assert shares[0] == pytest.approx(expected, abs=4 * se)
    assert shares[1] == pytest.approx(shares[0], abs=4 * se)


def planck(wavelength_nm, temperature):
    lam = wavelength_nm * 1e-9
    return 1.1910429723971884e-16 / (lam ** 5 * (np.exp(0.014387768775039337 / (temperature * lam)) - 1.0)) * 1e-9


@pytest.mark.parametrize("backend", BACKENDS)
def test_camera_starts_inside_the_leaves(q, scene, backend):
    # Black leaves at 300 K over a black ground at 260 K, seen from z = 3 in the
    # thermal band: each leaf layer emits B(300 K) (1 - T) and passes T of what lies below.
    camera_z, samples = 3.0, 64
    t_top, t_bottom = np.exp(-SIGMA * (camera_z - BOX[1])), np.exp(-SIGMA * BOX[0])
    leaves, ground = planck(10000.0, 300.0), planck(10000.0, 260.0)
    expected = leaves * (1 - t_top) + t_top * (leaves * (1 - t_bottom) + t_bottom * ground)
    means = []
    for spelling in SPELLINGS:
        s = scene(backend, spelling, ground=1.0)  # the table value is the ground's emissivity
        s.set_sensor(0, 16, 16, TILE, TILE, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, camera_z, 0, 0, 0, 1],
                                                      np.float32))
        s.set_thermal_mode(True, [10000.0])
        s.set_primitive_temperatures(np.full(s.n_primitives(), 260.0, np.float32))
        s.set_instance_turbid_thermal_state(np.array([0, 300], np.float32), np.array([0, 300], np.float32),
                                            np.array([0, 0], np.float32), np.array([1, 1], np.float32))
        image = (q.simulate_cpu(s, samples) if backend == "cpu" else s.simulate_backward(samples))["payload"]
        means.append((image.mean(), image.std() / np.sqrt(image.size)))
    (first, se), (second, _) = means
    assert first == pytest.approx(expected, abs=4 * se)
    assert second == pytest.approx(first, abs=4 * se)


@pytest.mark.parametrize("backend", BACKENDS)
def test_lidar_pulse_starts_inside_the_leaves(q, scene, backend):
    # A nadir pulse from z = 3 over a Lambertian ground of 0.3: the echo
    # E rho A / (pi R^2) exp(-sigma L) with the leaf path L along the beam (range
    # bins of 5 cm fall on the layers' edges).
    z, area = 3.0, 0.1
    expected = 0.3 * area / (np.pi * z * z) * np.exp(-SIGMA * leaf_path_below(z))
    echoes = []
    for spelling in SPELLINGS:
        s = scene(backend, spelling, ground=0.3)
        args = (np.array([5.0, 5.0, z], np.float32), np.array([0.0, 0.0, -1.0], np.float32), 1)
        kw = dict(sensor_area=area, range_resolution=0.05)
        r = q.simulate_lidar_cpu(s, *args, **kw) if backend == "cpu" else s.simulate_lidar(*args, **kw)
        echoes.append(r["waveform"].sum())
    assert echoes[0] == pytest.approx(expected, rel=1e-4)
    assert echoes[1] == pytest.approx(echoes[0], rel=1e-4)
