"""Thermal equilibrium on Vulkan, as on the CPU: in an isothermal enclosure the camera reads B(T) through
mesh leaves of any table."""
import pytest

from isothermal_enclosure import assert_reads_planck, camera_enclosure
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
