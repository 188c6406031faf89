"""Turbid states resident on the Vulkan scene: tokens as on the CPU, device
Buffers only for changed states, the device reduction against the CPU's host
aggregation on the same values, the pinned reduction kernel's file checks and
the weighted-reduction test."""
import os
import shutil

import numpy as np
import pytest

from turbid_crowns import STATE_FIELDS, config, crown, crowns, state_values
from vulkan_support import SHADER_DIR, TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT
SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
STATS = ["mean", "sunlit_mean", "shaded_mean", "second_moment"]


@pytest.fixture
def vk_scene(q, vk_context):
    return q.VulkanSceneManager(vk_context, TRACE_SHADER)


def random_values(n, seed=0):
    rng = np.random.default_rng(seed)
    sunlit = {name: rng.normal(20.0, 5.0, n) for name in STATE_FIELDS}
    shaded = {name: rng.normal(5.0, 2.0, n) for name in STATE_FIELDS}
    values = state_values(n, p_sun=rng.uniform(0.0, 1.0, n), sunlit=sunlit, shaded=shaded)
    values["shaded"]["converged"] = rng.integers(0, 2, n).astype(np.uint8)
    return values


@pytest.fixture
def both(q, vk_context, vk_scene):
    """One three-owner domain with the same state on the CPU and the Vulkan scene."""
    cpu_scene = q.EmbreeSceneManager()
    cfg = config(sample_budget=300)
    gpu = q._build_turbid_domain_vulkan(vk_context, vk_scene, SAMPLER, crowns(3), cfg)
    cpu = q._build_turbid_domain_embree(cpu_scene, crowns(3), cfg)
    values = random_values(gpu["sample_count"])
    return dict(cpu_scene=cpu_scene, cpu_domain=cpu, gpu_domain=gpu, values=values,
                cpu_state=q._build_turbid_state_embree(cpu_scene, cpu["domain_id"], values),
                gpu_state=q._build_turbid_state_vulkan(vk_scene, gpu["domain_id"], values))


def test_same_values_same_token_and_no_new_buffer(q, vk_scene, both):
    state = both["gpu_state"]
    assert (state["backend"], state["executor"], state["workflow"], state["stage"]) == (
        "vulkan", "vulkan.slang.turbid_state", "turbid_state_residency", "generic")
    before = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert before["states"] == [dict(state_id=state["state_id"], domain_id=both["gpu_domain"]["domain_id"],
                                     state_revision=1, buffer_generation_id=1)]
    assert (before["allocation_count"], before["upload_count"], before["commit_count"]) == (2, 2, 1)
    again = q._build_turbid_state_vulkan(vk_scene, both["gpu_domain"]["domain_id"], both["values"])
    assert again == state
    after = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert after == dict(before, commit_count=2)
    changed = dict(both["values"], p_sun=both["values"]["p_sun"] * np.float32(0.5))
    third = q._build_turbid_state_vulkan(vk_scene, both["gpu_domain"]["domain_id"], changed)
    assert (third["state_id"], third["state_revision"]) == (state["state_id"], 2)
    last = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert (last["allocation_count"], last["free_count"], last["states"][0]["buffer_generation_id"]) == (4, 2, 2)


def test_device_reduction_equals_the_host_aggregation(q, vk_scene, both):
    gpu = q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], STATE_FIELDS, "components", None)
    cpu = q._aggregate_turbid_state_embree(both["cpu_scene"], both["cpu_state"], STATE_FIELDS, "components", None)
    assert (gpu["backend"], gpu["workflow"], gpu["executor"], gpu["diagnostics"]) == (
        "vulkan", "turbid_state_aggregation", "vulkan.slang.turbid_state_reduction", "components")
    assert len(gpu["groups"]) == len(cpu["groups"]) == 3
    for g, c in zip(gpu["groups"], cpu["groups"]):
        for key in ["instance_id", "component_id", "support", "converged"]:
            assert g[key] == c[key], key
        assert g["leaf_area"] == pytest.approx(c["leaf_area"], rel=1e-5)
        assert g["p_sun"] == pytest.approx(c["p_sun"], rel=1e-5)
        assert list(g["fields"]) == STATE_FIELDS
        for name in STATE_FIELDS:
            for stat in STATS:
                assert g["fields"][name][stat] == pytest.approx(c["fields"][name][stat], rel=1e-5), (name, stat)
            # The variance comes from the f32 moments: its error is that of the second moment.
            scale = c["fields"][name]["second_moment"]
            assert abs(g["fields"][name]["variance"] - c["fields"][name]["variance"]) <= 1e-5 * scale
    residency = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert (residency["device_reduction_count"], residency["aggregate_download_count"]) == (1, 1)


def test_sample_values_are_read_back_from_the_device(q, vk_scene, both):
    ids = q._debug_turbid_domain_samples_vulkan(vk_scene, both["gpu_domain"]["domain_id"])["sample_id"]
    requested = [int(ids[5]), int(ids[0]), int(ids[5]), int(ids[-1])]
    gpu = q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], ["an", "temperature"], "samples", requested)
    cpu = q._aggregate_turbid_state_embree(both["cpu_scene"], both["cpu_state"], ["an", "temperature"], "samples",
                                           requested)
    assert list(gpu["samples"]) == ["sample_id", "p_sun", "an", "temperature"]
    assert gpu["samples"]["sample_id"].tolist() == requested
    assert np.array_equal(gpu["samples"]["p_sun"], cpu["samples"]["p_sun"])
    for name in ["an", "temperature"]:
        for leaf_class in ["sunlit", "shaded"]:
            assert np.array_equal(gpu["samples"][name][leaf_class], cpu["samples"][name][leaf_class])
    residency = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert (residency["sample_download_count"], residency["aggregate_download_count"]) == (1, 0)
    with pytest.raises(ValueError, match="^requested Turbid diagnostic sample ID is not resident$"):
        q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], ["an"], "samples", [12345])
    with pytest.raises(ValueError, match="^Vulkan buffer size must be non-zero$"):  # no field, no output records
        q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], [], "components", None)


def assert_same_statistics(gpu, cpu):
    for stat in STATS:
        assert np.isfinite(gpu[stat]) and gpu[stat] == pytest.approx(cpu[stat], rel=1e-5), stat
    # The variance comes from the f32 moments: its error is that of the second moment.
    assert abs(gpu["variance"] - cpu["variance"]) <= 1e-5 * cpu["second_moment"]


@pytest.mark.parametrize("magnitude", [1e20, 3e38])
def test_aggregation_at_the_largest_accepted_values_is_the_host_aggregation(q, vk_scene, both, magnitude):
    """Values whose squares (or sums) leave the f32 range are reduced as the host does, not into NaN."""
    n = both["gpu_domain"]["sample_count"]
    rng = np.random.default_rng(7)
    values = state_values(n, p_sun=rng.uniform(0.0, 1.0, n),
                          sunlit={"temperature": rng.uniform(0.5, 1.0, n) * magnitude},
                          shaded={"temperature": rng.uniform(0.2, 1.0, n) * magnitude})
    cpu_state = q._build_turbid_state_embree(both["cpu_scene"], both["cpu_domain"]["domain_id"], values)
    gpu_state = q._build_turbid_state_vulkan(vk_scene, both["gpu_domain"]["domain_id"], values)
    cpu = q._aggregate_turbid_state_embree(both["cpu_scene"], cpu_state, ["temperature", "an"], "components", None)
    gpu = q._aggregate_turbid_state_vulkan(vk_scene, gpu_state, ["temperature", "an"], "components", None)
    for g, c in zip(gpu["groups"], cpu["groups"]):
        assert g["leaf_area"] == pytest.approx(c["leaf_area"], rel=1e-5)
        for name in ["temperature", "an"]:
            assert_same_statistics(g["fields"][name], c["fields"][name])


@pytest.mark.parametrize("values, weights", [
    ([1e38, 2.0, 3.0], [0.5, 0.25, 4.0]),
    ([3e38, -3e38, 3e38], [1.0, 2.0, 3.0]),
    ([1.0, 2.0, 3.0], [3e38, 3e38, 3e38]),
    ([3e38, 1e-30, 2e38], [3e38, 1e-30, 3e38]),
])
def test_weighted_reduction_at_the_largest_values_is_the_host_reduction(q, vk_scene, values, weights):
    cpu = q._test_turbid_weighted_reduction_embree(q.EmbreeSceneManager(), values, weights)
    gpu = q._test_turbid_weighted_reduction_vulkan(vk_scene, values, weights)
    assert_same_statistics(gpu, cpu)


def test_state_pruned_by_a_domain_rebuild_is_stale_not_a_device_error(q, vk_context, vk_scene, both):
    q._build_turbid_domain_vulkan(vk_context, vk_scene, SAMPLER, crowns(3), config(sample_budget=300, seed=99))
    residency = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert residency["states"] == [] and residency["free_count"] == 2
    with pytest.raises(ValueError, match="^Stale TurbidState token belongs to another scene/domain or revision"):
        q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], ["temperature"], "components", None)


@pytest.mark.parametrize("checkpoint, allocations, uploads", [
    ("state_packaging", 0, 0), ("derived_prune_stage", 0, 0), ("allocation:2", 1, 0), ("upload:2", 2, 1),
    ("state_table_stage", 2, 2), ("state_removal", 2, 2)])
def test_failed_state_commit_keeps_the_previous_state(q, vk_scene, both, checkpoint, allocations, uploads):
    before = q._debug_turbid_state_residency_vulkan(vk_scene)
    q._set_turbid_commit_failure_vulkan(vk_scene, checkpoint)
    changed = random_values(both["gpu_domain"]["sample_count"], seed=4)
    with pytest.raises(RuntimeError, match="^Injected Vulkan Turbid commit failure: " + checkpoint + "$"):
        q._build_turbid_state_vulkan(vk_scene, both["gpu_domain"]["domain_id"], changed)
    after = q._debug_turbid_state_residency_vulkan(vk_scene)
    assert after == dict(before, allocation_count=before["allocation_count"] + allocations,
                         upload_count=before["upload_count"] + uploads, free_count=before["free_count"] + allocations)
    assert q._aggregate_turbid_state_vulkan(vk_scene, both["gpu_state"], ["an"], "components", None)["groups"]


@pytest.mark.parametrize("values, weights, message", [
    ([1.0, 3.0], [1.0, 0.0], "weighted Turbid reduction input must be finite and positive"),
    ([1.0, 3.0], [1.0, -1.0], "weighted Turbid reduction input must be finite and positive"),
    ([1.0, 3.0], [1.0, float("inf")], "weighted Turbid reduction input must be finite and positive"),
    ([1.0, 3.0], [1.0, float("nan")], "weighted Turbid reduction input must be finite and positive"),
    ([1.0, float("nan")], [1.0, 1.0], "weighted Turbid reduction input must be finite and positive"),
    ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
    ([1.0], [1.0, 2.0], "weighted Turbid reduction requires equally-sized values/weights"),
])
def test_weighted_reduction_refusals(q, vk_scene, values, weights, message):
    with pytest.raises(ValueError) as raised:
        q._test_turbid_weighted_reduction_vulkan(vk_scene, values, weights)
    assert str(raised.value) == message


def copied_scene(q, vk_context, tmp_path):
    shaders = tmp_path / "shaders"
    shutil.copytree(SHADER_DIR, shaders)
    return q.VulkanSceneManager(vk_context, str(shaders / "trace.spv")), shaders / "turbid_state.spv"


def weighted(q, scene):
    out = q._test_turbid_weighted_reduction_vulkan(scene, [1.0, 3.0], [1.0, 1.0])
    return [out[k] for k in ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]]


def test_weighted_reduction_and_the_pinned_kernel_file_checks(q, vk_context, tmp_path):
    scene, kernel = copied_scene(q, vk_context, tmp_path)
    good = kernel.read_bytes()
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0x01
    cases = [(None, "Vulkan resident Turbid artifact 'turbid_state' is missing. No fallback was performed."),
             (good[:16], "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed."),
             (good[:22], "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed."),
             (b"\x00" + good[1:], "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed."),
             (bytes(flipped),
              "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed.")]
    for content, message in cases:
        if content is None:
            kernel.unlink()
        else:
            kernel.write_bytes(content)
        with pytest.raises(RuntimeError) as raised:
            weighted(q, scene)
        assert str(raised.value) == message
    kernel.write_bytes(good)
    assert weighted(q, scene) == [2.0, 2.0, 2.0, 5.0, 1.0]
    out = q._test_turbid_weighted_reduction_vulkan(scene, (1, 3), (1, 1))
    assert (out["backend"], out["workflow"], out["executor"], out["native"]) == (
        "vulkan", "turbid_state_weighted_reduction_test", "vulkan.slang.turbid_state_weighted_test", True)
    kernel.unlink()  # built once, the pipeline no longer reads the file
    assert weighted(q, scene) == [2.0, 2.0, 2.0, 5.0, 1.0]
    assert q._debug_turbid_state_residency_vulkan(scene)["device_reduction_count"] == 0


def test_state_registration_order(q):
    names = [n for n in vars(q) if n.startswith("_") and "turbid_state" in n and n.endswith("_vulkan")]
    names += [n for n in vars(q) if n == "_test_turbid_weighted_reduction_vulkan"]
    assert names == ["_build_turbid_state_vulkan", "_aggregate_turbid_state_vulkan",
                     "_debug_turbid_state_residency_vulkan", "_test_turbid_weighted_reduction_vulkan"]
