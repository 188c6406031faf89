"""Thermal equilibrium on the CPU: in an isothermal enclosure the camera reads B(T) through mesh leaves of
any table."""
import pytest

from isothermal_enclosure import assert_reads_planck, camera_enclosure

pytestmark = pytest.mark.timeout(300, method="thread")


@pytest.mark.parametrize("crown", [False, True], ids=["surfaces", "volume"])
@pytest.mark.parametrize("camera", ["above", "inside"])
def test_thermal_images_of_mesh_leaves_read_planck(q, camera, crown):
    s = camera_enclosure(q.EmbreeSceneManager(), camera, crown)
    assert_reads_planck(q.simulate_cpu(s, spp=256, max_depth=200, outputs=["standard_error"]))
