"""The energy-balance and dynamic-photosynthesis processes on a sunlit cube over soil, on the CPU and
Vulkan backends. Every longwave transport of a process draws the same random streams, so the coupling
loop iterates one deterministic map and converges; what remains is the transport's Monte Carlo error,
the same on every iteration."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, dynamic_request, energy_balance_request, quad
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

# A unit cube (12 triangles, outward) floating 0.5 m over a 6 m soil square (2 triangles).
CUBE_VERTICES = np.array([[x, y, z] for z in (0.5, 1.5) for y in (-0.5, 0.5) for x in (-0.5, 0.5)], np.float32)
CUBE_TRIANGLES = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                           [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
ELEMENTS = 14
SUN_ZENITH = np.radians(30.0)


def cube_over_soil(q, vk_context=None):
    scene = q.EmbreeSceneManager() if vk_context is None else q.VulkanSceneManager(vk_context, TRACE_SHADER)
    material = scene.add_material(0, -1, [0.2])
    for v, f in [quad(0.0, 3.0), (CUBE_VERTICES, CUBE_TRIANGLES)]:
        mesh = scene.add_mesh(v, NO_NORMALS, f, material)
        scene.add_instance(mesh) if vk_context is None else scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.build()
    return scene


def energy_balance(n_samples):
    """Soil and cube faces with their own optics and exchange; the sun 30 degrees from the zenith."""
    r = energy_balance_request(n=ELEMENTS, materials=2, precomputed=False)
    r.update(primitive_material_ids=np.int32([0, 0] + [1] * 12), material_sw_albedo=np.float32([0.15, 0.3]),
             material_emissivity=np.float32([0.95, 0.9]), material_sensible_derivative=np.float32([5.0, 12.0]),
             sky_lw_radiance=90.0, sun_dir_x=float(np.sin(SUN_ZENITH)), sun_dir_z=float(np.cos(SUN_ZENITH)),
             n_samples=n_samples)
    return r


def dynamic_photosynthesis(n_samples):
    return dict(dynamic_request(n=ELEMENTS), sky_lw_radiance=90.0, n_samples=n_samples)


PROCESSES = {
    "energy_balance": (energy_balance, "execute_energy_balance_process"),
    "dynamic_photosynthesis": (dynamic_photosynthesis, "execute_photosynthesis_process_dynamic"),
}


def run(q, vk_context, process, backend, n_samples):
    request, function = PROCESSES[process]
    scene = cube_over_soil(q, vk_context if backend == "vulkan" else None)
    return getattr(q, f"{function}_{'cpu' if backend == 'cpu' else 'vulkan'}")(scene, request(n_samples))["payload"]


@pytest.mark.parametrize("backend", ["cpu", "vulkan"])
@pytest.mark.parametrize("process", list(PROCESSES))
def test_the_coupled_process_converges(q, vk_context, process, backend):
    # 64 samples per face: the longwave noise is large, but the same on every iteration.
    r = run(q, vk_context, process, backend, 64)
    assert r["converged"] and r["element_converged"].all()
    assert 1 < r["iterations"] <= 20
    assert r["final_max_temperature_change"] < 0.01


# Largest per-element standard error of the converged temperature at 1,024 samples on either backend,
# measured over eight independent stream sets (the primitives' indices shifted by inactive elements).
STANDARD_ERROR_1024 = {"energy_balance": 0.45, "dynamic_photosynthesis": 0.035}


@pytest.mark.parametrize("process", list(PROCESSES))
def test_backends_agree_within_their_monte_carlo_error(q, vk_context, process):
    n_samples = 4096
    cpu, gpu = (run(q, vk_context, process, backend, n_samples) for backend in ("cpu", "vulkan"))
    error = STANDARD_ERROR_1024[process] * np.sqrt(1024 / n_samples)
    np.testing.assert_allclose(gpu["temperature"], cpu["temperature"], rtol=0, atol=4.0 * np.sqrt(2.0) * error)
    # The cube's top faces see only the sky: both backends give them the same longwave there (to the
    # rounding of 4,096 single-precision additions) and, when one-sided, the same exact balance. (Two-sided,
    # they also see the inside of the cube, whose reflections carry Monte Carlo error.)
    np.testing.assert_allclose(gpu["absorbed_longwave_top"][4:6], cpu["absorbed_longwave_top"][4:6], rtol=1e-4)
    if process == "energy_balance":
        np.testing.assert_allclose(gpu["temperature"][4:6], cpu["temperature"][4:6], rtol=1e-5)
