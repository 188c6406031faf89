"""Thermal equilibrium on Vulkan, as on the CPU: in an isothermal enclosure the camera reads B(T) through
mesh leaves of any table, the longwave transport gives every face sigma T^4 whatever its emissivity, and
the energy-balance process leaves every element at the enclosure's temperature; between two plates of
other temperatures the transport agrees with the radiosity balance and with the CPU."""
import numpy as np
import pytest

from isothermal_enclosure import (SIGMA, T, assert_faces_receive, assert_reads_planck, camera_enclosure,
                                  equilibrium_request, face_means, open_enclosure, parallel_plates, plate_irradiance)
from vulkan_support import TRACE_SHADER

# Lavapipe compiles the vegetation-volume programs the first time a process meets them.
pytestmark = pytest.mark.timeout(300, method="thread")


@pytest.fixture
def vulkan(q, vk_context):
    return lambda: q.VulkanSceneManager(vk_context, TRACE_SHADER)


@pytest.mark.parametrize("crown", [False, True], ids=["surfaces", "volume"])
@pytest.mark.parametrize("camera", ["above", "inside"])
def test_thermal_images_of_mesh_leaves_read_planck(vulkan, camera, crown):
    s = camera_enclosure(vulkan(), camera, crown)
    assert_reads_planck(s.simulate_backward(spp=256, max_depth=200, outputs=["standard_error"]))


def longwave(scene, sky, n_samples=2000):
    return scene.run_energy_balance_gpu(1, n_samples, 0.0, 0.0, sky, 0.0, 0.0, 1.0, True)


@pytest.mark.parametrize("emissivity", [0.3, 0.7, 0.98])
def test_every_face_of_an_isothermal_enclosure_receives_sigma_t4(vulkan, emissivity):
    inner, outer = longwave(parallel_plates(vulkan(), (emissivity, emissivity)), 0.0)
    faces = [inner] + list(longwave(open_enclosure(vulkan(), (emissivity, 0.5 * (1.0 + emissivity))),
                                    SIGMA * T**4 / np.pi))
    for face in faces:
        assert_faces_receive(face, SIGMA * T**4)
    assert not outer.any()  # the backs of the closed cavity see a black sky


@pytest.mark.parametrize("emissivities, temperatures", [((0.3, 0.7), (320.0, 280.0)), ((1.0, 0.5), (310.0, 300.0))])
def test_parallel_plates_exchange_their_radiosities_as_on_the_cpu(q, vulkan, emissivities, temperatures):
    gpu, _ = longwave(parallel_plates(vulkan(), emissivities, temperatures), 0.0)
    cpu, _ = q.run_energy_balance_cpu(parallel_plates(q.EmbreeSceneManager(), emissivities, temperatures), 2000, 8,
                                      1, None, None, 0.0)
    (g, g_se), (c, c_se) = face_means(gpu), face_means(cpu)
    assert np.all(np.abs(g - c) <= 3.0 * np.hypot(g_se, c_se) + 1e-5 * c), (g, c)
    assert_faces_receive(gpu, plate_irradiance(emissivities, temperatures))


@pytest.mark.parametrize("emissivities", [(0.3, 0.3), (0.98, 0.3)])
def test_energy_balance_process_at_equilibrium_keeps_every_element_at_t(q, vulkan, emissivities):
    scene = open_enclosure(vulkan(), emissivities)
    p = q.execute_energy_balance_process_vulkan(scene, equilibrium_request(scene.n_primitives(), emissivities,
                                                                           2000))["payload"]
    assert p["converged"]
    np.testing.assert_allclose(p["temperature"], T, atol=0.05)
