"""The Vulkan leaf-area sampler: its shader file checks (the file, then the
compute entry point and buffers the sampler binds, on every call before
anything is dispatched) and the pools it draws, which must be the CPU's (same
candidates accepted, bit-equal positions and weights, normals within the
device's sin/cos accuracy)."""
import os

import numpy as np
import pytest

from turbid_crowns import CUBE_TRIANGLES, CUBE_VERTICES, LEAF_ANGLE_CODES, config, crown, crowns, sphere
from vulkan_support import SHADER_DIR, TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT
SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")


@pytest.fixture
def vk_scene(q, vk_context):
    return q.VulkanSceneManager(vk_context, TRACE_SHADER)


def vulkan_draw(q, vk_context, vk_scene, request, budget, seed=3, shader=SAMPLER, **kw):
    return q._debug_turbid_samples_vulkan(vk_context, vk_scene, shader, request, "preview", seed, budget, **kw)


@pytest.mark.parametrize("code", LEAF_ANGLE_CODES)
@pytest.mark.parametrize("shape", ["cube", "sphere"])
def test_pool_equals_the_cpu_pool(q, vk_context, vk_scene, shape, code):
    vertices, triangles = (CUBE_VERTICES, CUBE_TRIANGLES) if shape == "cube" else sphere(q, 1.5, 2)
    request = crown(vertices, triangles, lad_code=code)
    cpu = q._debug_turbid_samples_embree(q.EmbreeSceneManager(), request, "preview", 3, 200)["payload"]
    out = vulkan_draw(q, vk_context, vk_scene, request, 200)
    assert out["_execution"] == {"backend": "vulkan", "workflow": "_turbid_sampling_debug",
                                 "executor": "vulkan.slang.turbid_sampling", "native": True}
    gpu = out["payload"]
    for key in ["sample_id", "owner_offsets", "candidates_tested", "instance_id", "property_ids"]:
        assert np.array_equal(gpu[key], cpu[key]), key
    for key in ["position", "weight"]:
        assert gpu[key].tobytes() == cpu[key].tobytes(), key
    assert np.max(np.abs(gpu["normal"] - cpu["normal"])) <= 1e-5
    if shape == "sphere":
        assert cpu["candidates_tested"][0] > 200  # rejected candidates took part


# A corner tetrahedron fills a sixth of its box: an owner needs several batches.
TETRA_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float32)
TETRA_TRIANGLES = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.uint32)


def test_multi_owner_pool_over_several_batches(q, vk_context, vk_scene):
    request = crowns(3, TETRA_VERTICES, TETRA_TRIANGLES)
    cpu = q._debug_turbid_samples_embree(q.EmbreeSceneManager(), request, "preview", 9, 100)["payload"]
    gpu = vulkan_draw(q, vk_context, vk_scene, request, 100, seed=9)["payload"]
    assert np.all(cpu["candidates_tested"] > 400)  # more than one batch of 4 x budget per owner
    for key in ["sample_id", "owner_offsets", "candidates_tested", "instance_id"]:
        assert np.array_equal(gpu[key], cpu[key]), key
    assert gpu["position"].tobytes() == cpu["position"].tobytes()


def test_missing_shader_fails_before_the_request_is_checked(q, vk_context, vk_scene, tmp_path):
    missing = str(tmp_path / "absent.spv")
    request = crown()
    request["components"][0]["bounds_max"] = [1.0, 1.0, 1.5]  # refused by the sampler's own checks
    with pytest.raises(ValueError, match="^Turbid component bounds do not match closed triangle boundary$"):
        vulkan_draw(q, vk_context, vk_scene, request, 8)
    with pytest.raises(RuntimeError) as raised:
        vulkan_draw(q, vk_context, vk_scene, request, 8, shader=missing)
    assert str(raised.value) == f"Vulkan Turbid sampling shader is missing: {missing}. No fallback was performed."


@pytest.mark.parametrize("content", [b"\x03\x02\x23\x07" + bytes(12), b"\x03\x02\x23\x07" + bytes(18),
                                     b"\x07\x23\x02\x03" + bytes(16)], ids=["16 bytes", "22 bytes", "magic"])
def test_malformed_shader_is_invalid(q, vk_context, vk_scene, tmp_path, content):
    path = tmp_path / "sampler.spv"
    path.write_bytes(content)
    with pytest.raises(RuntimeError) as raised:
        vulkan_draw(q, vk_context, vk_scene, crown(), 8, shader=str(path))
    assert str(raised.value) == f"Vulkan Turbid sampling shader is invalid: {path}. No fallback was performed."


def test_sampler_refusals_match_the_cpu(q, vk_context, vk_scene):
    with pytest.raises(RuntimeError, match="^Turbid boundary acceptance was too low"):
        vulkan_draw(q, vk_context, vk_scene, crown(*sphere(q, 1.0, 1)), 100, max_candidates=120)
    with pytest.raises(TypeError):
        q._debug_turbid_samples_vulkan(vk_context, q.EmbreeSceneManager(), SAMPLER, crown(), "preview", 1)


def refusal(problem, path):
    return f"Vulkan Turbid sampling shader {problem}{path}. No fallback was performed."


# What each kind of file is refused with; the foreign ones are the package's own kernels.
SAMPLER_FILES = {
    "state kernel": (lambda tmp: os.path.join(SHADER_DIR, "turbid_state.spv"),
                     "does not match the sampler's interface (binding 0 (triangles) does not hold 16-byte elements): "),
    "trace shader": (lambda tmp: TRACE_SHADER, "does not match the sampler's interface (binding 1 (positions) is "
                                               "read-only): "),
    "optical program": (lambda tmp: os.path.join(SHADER_DIR, "backward_optical_4.spv"),
                        "does not match the sampler's interface (no compute entry point \"main\"): "),
    "header only": (lambda tmp: write(tmp / "header.spv", b"\x03\x02\x23\x07" + bytes(16)),
                    "does not match the sampler's interface (no compute entry point \"main\"): "),
    "instruction past the end": (lambda tmp: write(tmp / "cut.spv", open(SAMPLER, "rb").read()[:20] +
                                                   ((5 << 16) | 17).to_bytes(4, "little")), "is invalid: "),
    "missing": (lambda tmp: str(tmp / "absent.spv"), "is missing: "),
    "empty": (lambda tmp: write(tmp / "empty.spv", b""), "is invalid: "),
    "directory": (lambda tmp: str(tmp), "is invalid: "),
}


def write(path, content):
    path.write_bytes(content)
    return str(path)


@pytest.mark.parametrize("kind", list(SAMPLER_FILES))
def test_a_file_that_is_not_the_sampler_is_refused_before_any_dispatch_on_every_call(q, vk_context, vk_scene,
                                                                                       tmp_path, kind):
    make, problem = SAMPLER_FILES[kind]
    path = make(tmp_path)
    batch = [dict(request=crown(domain_key=5), config=config(sample_budget=16))]
    life = q._build_turbid_domains_vulkan(vk_context, vk_scene, SAMPLER, batch)[0]
    calls = {
        "debug": lambda: vulkan_draw(q, vk_context, vk_scene, crown(), 8, shader=path),
        "domain": lambda: q._build_turbid_domain_vulkan(vk_context, vk_scene, path, crown(domain_key=6), config()),
        "batch needing no samples": lambda: q._build_turbid_domains_vulkan(vk_context, vk_scene, path, batch),
        "extension": lambda: q._extend_turbid_samples_vulkan(vk_context, vk_scene, path, life["domain_id"],
                                                             config(sample_budget=32)),
    }
    for name, call in calls.items():
        for _ in range(2):
            with pytest.raises(RuntimeError) as raised:
                call()
            assert str(raised.value) == refusal(problem, path), name
    assert q._build_turbid_domains_vulkan(vk_context, vk_scene, SAMPLER, batch)[0] == life
