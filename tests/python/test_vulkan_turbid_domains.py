"""Turbid domains resident on the Vulkan scene: the CPU's build, growth and
re-sample rules with the Vulkan tags, device Buffers only where the resident
revision changed, and the all-or-nothing commit with its numbered
checkpoints and counters."""
import os

import numpy as np
import pytest

from turbid_crowns import CUBE_VERTICES, config, crown, state_values
from vulkan_support import SHADER_DIR, TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT
SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
TAGS = ("vulkan", "_turbid_domain_lifecycle", "vulkan.slang.turbid_domain", "vulkan.buffer.device_resident", True)
TAG_KEYS = ["backend", "workflow", "executor", "residency", "native"]


@pytest.fixture
def vk_scene(q, vk_context):
    return q.VulkanSceneManager(vk_context, TRACE_SHADER)


@pytest.fixture
def vk(q, vk_context, vk_scene):
    """The Vulkan domain calls bound to one context, scene and sampler."""
    class Calls:
        scene = vk_scene

        @staticmethod
        def build(request, cfg):
            return q._build_turbid_domain_vulkan(vk_context, vk_scene, SAMPLER, request, cfg)

        @staticmethod
        def batch(descriptions, relations=None):
            return q._build_turbid_domains_vulkan(vk_context, vk_scene, SAMPLER, descriptions, relations)

        @staticmethod
        def extend(domain_id, cfg):
            return q._extend_turbid_samples_vulkan(vk_context, vk_scene, SAMPLER, domain_id, cfg)

        @staticmethod
        def residency():
            return q._debug_turbid_residency_vulkan(vk_scene)

        @staticmethod
        def arm(name):
            q._set_turbid_commit_failure_vulkan(vk_scene, name)
    return Calls


def without_tags(life):
    return {k: v for k, v in life.items() if k not in TAG_KEYS}


def test_build_sequence_gives_the_cpu_lifecycles_and_new_generations_where_samples_changed(q, vk):
    cpu_scene = q.EmbreeSceneManager()
    steps = [(crown(domain_key=42), config(seed=7, sample_budget=512)),   # new
             (crown(domain_key=42), config(seed=7, sample_budget=512)),   # identical
             (crown(domain_key=42), config(seed=7, sample_budget=1024)),  # larger budget
             (crown(domain_key=42), config(seed=8, sample_budget=1024)),  # other seed
             (crown(CUBE_VERTICES * np.float32(0.5), domain_key=42), config(seed=8, sample_budget=1024))]  # moved
    generations = []
    previous = None
    for request, cfg in steps:
        life = vk.build(request, cfg)
        cpu = q._build_turbid_domain_embree(cpu_scene, request, cfg)
        assert tuple(life[k] for k in TAG_KEYS) == TAGS
        expected = without_tags(cpu)
        expected["domain_id"] = life["domain_id"]  # ids come from one process-wide counter
        assert without_tags(life) == expected
        assert q._turbid_domain_revisions_vulkan(vk.scene, life["domain_id"]) == life
        entry = vk.residency()["domains"]
        assert [e["domain_id"] for e in entry] == [life["domain_id"]]
        assert entry[0]["resident_revision"] == life["resident_revision"]
        generations.append(entry[0]["buffer_generation_id"])
        changed = previous is None or life["resident_revision"] != previous["resident_revision"]
        assert (len(generations) == 1 or generations[-1] != generations[-2]) == changed
        previous = life
    assert generations == [1, 1, 2, 3, 4]
    counters = vk.residency()["counters"]
    assert counters == dict(allocation_count=8, upload_count=8, free_count=6, generation_count=4, commit_count=5)
    gpu_samples = q._debug_turbid_domain_samples_vulkan(vk.scene, previous["domain_id"])
    cpu_samples = q._debug_turbid_domain_samples_embree(cpu_scene, cpu["domain_id"])
    assert gpu_samples["position"].tobytes() == cpu_samples["position"].tobytes()


def two_new_domains(seed=7):
    return [dict(request=crown(domain_key=k, component_id=k), config=config(seed=seed)) for k in (1, 2)]


@pytest.mark.parametrize("checkpoint, allocations, uploads", [
    ("allocation:3", 2, 2), ("upload:1", 2, 0), ("derived_prune_stage", 0, 0), ("table_replace", 4, 4),
    ("packaging", 0, 0)])
def test_failed_commit_of_two_changed_domains_changes_nothing_but_attempt_counts(
        q, vk, checkpoint, allocations, uploads):
    kept = vk.build(crown(domain_key=9, component_id=9), config())
    state = q._build_turbid_state_vulkan(vk.scene, kept["domain_id"], state_values(kept["sample_count"]))
    before = vk.residency()
    states_before = q._debug_turbid_state_residency_vulkan(vk.scene)
    descriptions = two_new_domains() + [dict(request=crown(domain_key=9, component_id=9), config=config())]
    vk.arm(checkpoint)
    with pytest.raises(RuntimeError) as raised:
        vk.batch(descriptions)
    assert str(raised.value) == "Injected Vulkan Turbid commit failure: " + checkpoint
    after = vk.residency()
    assert after["domains"] == before["domains"]
    c0, c1 = before["counters"], after["counters"]
    assert c1 == dict(c0, allocation_count=c0["allocation_count"] + allocations,
                      upload_count=c0["upload_count"] + uploads, free_count=c0["free_count"] + allocations)
    assert q._debug_turbid_state_residency_vulkan(vk.scene) == states_before
    assert q._aggregate_turbid_state_vulkan(vk.scene, state, ["temperature"], "components", None)["groups"]
    lives = vk.batch(descriptions)  # the arming fired once
    assert [life["resident_revision"] for life in lives] == [1, 1, 1]
    c2 = vk.residency()["counters"]
    assert (c2["allocation_count"] - c1["allocation_count"], c2["generation_count"] - c1["generation_count"],
            c2["commit_count"] - c1["commit_count"]) == (4, 2, 1)


def test_unchanged_recommit_creates_nothing_and_a_third_domain_passes_allocation_5_and_6(q, vk):
    vk.build(crown(domain_key=1), config())
    before = vk.residency()
    vk.build(crown(domain_key=1), config())
    after = vk.residency()
    assert after["domains"] == before["domains"]
    assert after["counters"] == dict(before["counters"], commit_count=before["counters"]["commit_count"] + 1)
    descriptions = [dict(request=crown(domain_key=k, component_id=k), config=config(seed=5)) for k in (1, 2, 3)]
    for index, (allocations, uploads) in [(5, (4, 4)), (6, (5, 4))]:
        start = vk.residency()["counters"]
        vk.arm(f"allocation:{index}")
        with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: allocation:{index}$"):
            vk.batch(descriptions)
        now = vk.residency()["counters"]
        assert (now["allocation_count"] - start["allocation_count"], now["upload_count"] - start["upload_count"],
                now["free_count"] - start["free_count"]) == (allocations, uploads, allocations)
    lives = vk.batch(descriptions)
    assert len(vk.residency()["domains"]) == 3 and lives[2]["resident_revision"] == 1


def test_two_descriptions_of_one_new_key_are_a_duplicate_on_vulkan_only(q, vk):
    twice = [dict(request=crown(domain_key=4), config=config()), dict(request=crown(domain_key=4), config=config())]
    assert len(q._build_turbid_domains_embree(q.EmbreeSceneManager(), twice)) == 2
    before = vk.residency()
    with pytest.raises(ValueError, match="^duplicate TurbidDomain in atomic commit$"):
        vk.batch(twice)
    assert vk.residency()["domains"] == before["domains"]
    vk.batch(twice[:1])
    # Unchanged, the domain keeps its one set of Buffers however often the batch names it.
    lives = vk.batch(twice)
    assert lives[0]["domain_id"] == lives[1]["domain_id"] and len(vk.residency()["domains"]) == 1


def test_extension_grows_the_device_pool_and_batch_removal_frees_it(q, vk):
    life = vk.build(crown(domain_key=3), config(sample_budget=64))
    grown = vk.extend(life["domain_id"], config(sample_budget=96))
    assert (grown["extension_count"], grown["resident_revision"], grown["sample_count"]) == (1, 2, 96)
    assert vk.residency()["domains"][0]["buffer_generation_id"] == 2
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        vk.extend(life["domain_id"], config(seed=99))
    before = vk.residency()["counters"]
    vk.batch([dict(request=crown(domain_key=8, component_id=8), config=config())])
    after = vk.residency()
    assert [d["domain_id"] for d in after["domains"]] != [life["domain_id"]]
    assert after["counters"]["free_count"] == before["free_count"] + 2


def test_queries_and_registration(q, vk, vk_context):
    assert vk.residency() == {"domains": [], "counters": dict(allocation_count=0, upload_count=0, free_count=0,
                                                             generation_count=0, commit_count=0)}
    assert q._preflight_turbid_sampling_vulkan(vk.scene, config()) == 4194303
    with pytest.raises(ValueError, match="Stale TurbidDomain"):
        q._turbid_domain_revisions_vulkan(vk.scene, 0)
    with pytest.raises(TypeError):
        q._build_turbid_domain_vulkan(vk_context, q.EmbreeSceneManager(), SAMPLER, crown(), config())
    assert q._debug_turbid_scene_relations_vulkan(vk.scene)["owners"] is not None
    names = [n for n in vars(q) if n.startswith("_") and "turbid" in n and n.endswith("_vulkan")]
    assert names[:9] == ["_preflight_turbid_sampling_vulkan", "_set_turbid_commit_failure_vulkan",
                         "_debug_turbid_residency_vulkan", "_build_turbid_domains_vulkan",
                         "_build_turbid_domain_vulkan", "_extend_turbid_samples_vulkan",
                         "_turbid_domain_revisions_vulkan", "_debug_turbid_domain_samples_vulkan",
                         "_debug_turbid_scene_relations_vulkan"]
    module_names = list(vars(q))
    assert (module_names.index("assemble_sif_source_vulkan") < module_names.index("_debug_turbid_samples_vulkan")
            < module_names.index("list_vulkan_devices"))
