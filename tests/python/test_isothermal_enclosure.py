"""Thermal equilibrium on the CPU: in an isothermal enclosure the camera reads B(T) through mesh leaves of
any table, the longwave transport gives every face sigma T^4 whatever its emissivity, and the
energy-balance process leaves every element at the enclosure's temperature."""
import numpy as np
import pytest

from isothermal_enclosure import (SIGMA, T, assert_faces_receive, assert_reads_planck, camera_enclosure,
                                  equilibrium_request, open_enclosure, parallel_plates, plate_irradiance)

pytestmark = pytest.mark.timeout(300, method="thread")


@pytest.mark.parametrize("crown", [False, True], ids=["surfaces", "volume"])
@pytest.mark.parametrize("camera", ["above", "inside"])
def test_thermal_images_of_mesh_leaves_read_planck(q, camera, crown):
    s = camera_enclosure(q.EmbreeSceneManager(), camera, crown)
    assert_reads_planck(q.simulate_cpu(s, spp=256, max_depth=200, outputs=["standard_error"]))


def longwave(q, scene, sky, n_samples=2000):
    return q.run_energy_balance_cpu(scene, n_samples, 8, 1, None, None, sky)


@pytest.mark.parametrize("emissivity", [0.3, 0.7, 0.98])
def test_every_face_of_an_isothermal_enclosure_receives_sigma_t4(q, emissivity):
    closed = parallel_plates(q.EmbreeSceneManager(), (emissivity, emissivity))
    inner, outer = longwave(q, closed, 0.0)
    assert_faces_receive(inner, SIGMA * T**4)
    assert not outer.any()  # the backs see a black sky
    opened = open_enclosure(q.EmbreeSceneManager(), (emissivity, 0.5 * (1.0 + emissivity)))
    for face in longwave(q, opened, SIGMA * T**4 / np.pi):
        assert_faces_receive(face, SIGMA * T**4)


@pytest.mark.parametrize("emissivities, temperatures", [((0.3, 0.7), (320.0, 280.0)), ((0.98, 0.3), (290.0, 330.0)),
                                                        ((1.0, 0.5), (310.0, 300.0))])
def test_parallel_plates_exchange_their_radiosities(q, emissivities, temperatures):
    inner, _ = longwave(q, parallel_plates(q.EmbreeSceneManager(), emissivities, temperatures), 0.0)
    assert_faces_receive(inner, plate_irradiance(emissivities, temperatures))


@pytest.mark.parametrize("emissivities", [(0.3, 0.3), (0.7, 0.98), (0.98, 0.3)])
def test_energy_balance_process_at_equilibrium_keeps_every_element_at_t(q, emissivities):
    scene = open_enclosure(q.EmbreeSceneManager(), emissivities)
    p = q.execute_energy_balance_process_cpu(scene, equilibrium_request(scene.n_primitives(), emissivities,
                                                                        2000))["payload"]
    assert p["converged"]
    np.testing.assert_allclose(p["temperature"], T, atol=0.05)
