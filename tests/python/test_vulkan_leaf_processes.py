"""Vulkan physiology, static photosynthesis and SIF processes against the CPU backend on the same requests:
the shaders compute the shared leaf formulas, so solves agree to float rounding and counts exactly."""
import numpy as np
import pytest

from process_requests import assembly_request, physiology_request, sif_request, static_request
from vulkan_scenes import vulkan_plane_scene
from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT


@pytest.fixture(scope="module")
def scenes(q, vk_context):
    from process_requests import plane_scene
    return plane_scene(q), vulkan_plane_scene(q, vk_context)


def run_both(q, scenes, name, request):
    cpu = getattr(q, f"{name}_cpu")(scenes[0], request)
    gpu = getattr(q, f"{name}_vulkan")(scenes[1], request)
    assert gpu["_execution"]["backend"] == "vulkan" and gpu["_execution"]["native"] is True
    assert list(gpu["payload"]) == list(cpu["payload"])
    return cpu["payload"], gpu["payload"]


def varied_physiology_request(n, dynamic):
    rng = np.random.default_rng(11)
    r = physiology_request(n=n, bands=3, dynamic=dynamic)
    r["apar"] = rng.uniform(0, 600, (n, 3)).astype(np.float32)
    r["temperature"] = rng.uniform(280, 310, n).astype(np.float32)
    r["vcmax25"] = rng.uniform(20, 90, n).astype(np.float32)
    r["quantum_yield"] = rng.uniform(0, 0.8, n).astype(np.float32)
    if dynamic:
        r["absorbed_shortwave"] = rng.uniform(0, 700, n).astype(np.float32)
        r["wind"] = rng.uniform(0.05, 4, n).astype(np.float32)
    return r


@pytest.mark.parametrize("dynamic", [False, True])
def test_physiology_solves_agree_with_the_cpu(q, scenes, dynamic):
    n = 300  # three workgroups, the last one partial
    cpu, gpu = run_both(q, scenes, "solve_physiology", varied_physiology_request(n, dynamic))
    assert gpu["converged"].tolist() == cpu["converged"].tolist()
    for key, values in cpu.items():
        assert gpu[key].dtype == values.dtype and gpu[key].shape == values.shape, key
        np.testing.assert_allclose(gpu[key], values, rtol=1e-4, atol=1e-4 * np.abs(values).max(), err_msg=key)


def test_physiology_identity_and_strided_inputs(q, scenes):
    r = physiology_request(n=4, bands=2)
    r["apar"] = np.asfortranarray(np.full((4, 2), 150.0, np.float64))
    r["co2"] = np.full(8, 400.0, np.float32)[::2]
    out = q.solve_physiology_vulkan(scenes[1], r)
    assert out["_execution"] == {"backend": "vulkan", "workflow": "physiology_solver",
                                 "executor": "vulkan.slang.physiology_solver", "native": True}
    np.testing.assert_allclose(out["payload"]["an"], q.solve_physiology_cpu(scenes[0], r)["payload"]["an"], rtol=1e-5)


def test_static_photosynthesis_agrees_with_the_cpu(q, scenes):
    r = static_request(n=130, bands=5, materials=3)
    r["material_ids"][::7] = -1
    r["material_active"] = np.uint8([1, 0, 1])
    r["material_fluorescent"] = np.uint8([1, 1, 0])
    cpu, gpu = run_both(q, scenes, "execute_photosynthesis_process_static", r)
    for key in ["active_mask", "converged"]:
        assert gpu[key].tolist() == cpu[key].tolist(), key
    for key, values in cpu.items():
        np.testing.assert_allclose(gpu[key], values, rtol=1e-5, atol=1e-6, err_msg=key)
    assert (gpu["active_mask"][::7] == 0).all()


@pytest.mark.parametrize("element_phi_f", [False, True])
def test_sif_finalisation_agrees_with_the_cpu(q, scenes, element_phi_f):
    r = sif_request(n=5, bands=6, materials=2)
    r["material_ids"][1] = -1
    r["selected_band_indices"] = np.int32([0, 2, 5])
    if element_phi_f:
        r["element_phi_f"] = np.linspace(0.01, 0.05, 5).astype(np.float32)
    cpu, gpu = run_both(q, scenes, "finalize_sif_process", r)
    for key, values in cpu.items():
        np.testing.assert_array_equal(gpu[key], values, err_msg=key)


def test_sif_assembly_counts_exactly_and_fields_agree(q, scenes):
    rng = np.random.default_rng(5)
    r = assembly_request(samples=400, bands=3, instances=2)
    r["positions"] = rng.uniform(-0.2, 1.2, (400, 3)).astype(np.float32)  # some fall outside their box
    r["normals"] = rng.normal(size=(400, 3)).astype(np.float32)
    r["grid_dims"] = np.int32([[2, 2, 1], [1, 2, 2]])
    r["theta_bins"], r["phi_bins"] = 3, 4
    cpu, gpu = run_both(q, scenes, "assemble_sif_source", r)
    for key in ["spatial_counts", "orientation_counts", "joint_counts"]:
        np.testing.assert_array_equal(gpu[key], cpu[key], err_msg=key)
    assert cpu["joint_counts"].sum() > 0 and (cpu["joint_counts"] == 0).any()
    for key in ["spatial_field", "orientation_field", "joint_field", "direct_joint_field"]:
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=1e-5, atol=1e-6, err_msg=key)


@pytest.mark.parametrize("name, request_of, change, error, message", [
    ("solve_physiology", lambda: physiology_request(), lambda r: r.update(max_iterations=0), ValueError,
     "max_iterations must be positive"),
    ("execute_photosynthesis_process_static", lambda: static_request(), lambda r: r.update(co2=-1.0), ValueError,
     "photosynthesis scalar input is outside its physical domain"),
    ("finalize_sif_process", lambda: sif_request(), lambda r: r.update(selected_band_indices=np.int32([3, 1])),
     ValueError, None),
    ("assemble_sif_source", lambda: assembly_request(), lambda r: r.update(cell_stride=0), ValueError, None),
])
def test_vulkan_processes_refuse_what_the_cpu_refuses(q, scenes, name, request_of, change, error, message):
    r = request_of()
    change(r)
    with pytest.raises(error) as cpu_error:
        getattr(q, f"{name}_cpu")(scenes[0], r)
    with pytest.raises(error) as gpu_error:
        getattr(q, f"{name}_vulkan")(scenes[1], r)
    assert str(gpu_error.value) == str(cpu_error.value)
    if message is not None:
        assert str(gpu_error.value) == message
