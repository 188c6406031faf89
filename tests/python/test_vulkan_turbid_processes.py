"""The Turbid process executors on a resident Vulkan crown: result dictionaries
and tags as on the CPU, the state counter, all-or-nothing commits at every
checkpoint, token checks in the stagers, the leaf RRT's limits, and the
passive-source contract."""
import numpy as np
import pytest

from test_turbid_passive_source import REFUSALS, SOURCE_MODES, check_source_mode
from turbid_process_twins import crown_twins, energy_request, radiation_request, static_request
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
CHECKPOINTS = ["state_packaging", "derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"]


@pytest.fixture
def twins(q, vk_context):
    return crown_twins(q, vk_context)


def residency(q, twins):
    return q._debug_turbid_state_residency_vulkan(twins.vk)


def radiation(q, twins, **changes):
    return q._execute_turbid_radiation_field_vulkan(twins.vk, twins.vk_domain, radiation_request(**changes))


def test_chain_returns_the_cpu_dictionaries_with_vulkan_tags(q, twins):
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=400.0))
    assert list(vk) == list(cpu)
    assert list(vk["groups"][0]) == list(cpu["groups"][0])
    assert list(vk["state_token"]) == list(cpu["state_token"])
    assert (vk["backend"], vk["workflow"], vk["executor"], vk["native"]) == (
        "vulkan", "turbid_radiation_field", "vulkan.slang.turbid_radiation", True)
    assert (vk["state_token"]["stage"], vk["state_token"]["executor"]) == ("radiation", "vulkan.slang.turbid_radiation")
    assert vk["wavelengths"].dtype == np.float32 and vk["units"] == "W m-2 leaf area"
    assert residency(q, twins)["aggregate_download_count"] == 1

    cpu_p, vk_p = twins.run(q, "static_physiology", static_request(), "radiation_token", cpu["state_token"],
                            vk["state_token"])
    assert list(vk_p) == list(cpu_p) and list(vk_p["groups"][0]) == list(cpu_p["groups"][0])
    assert list(vk_p["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]
    assert (vk_p["executor"], vk_p["state_token"]["stage"]) == ("vulkan.slang.turbid_static_physiology",
                                                                  "static_physiology")
    cpu_e, vk_e = twins.run(q, "energy_balance", energy_request(), "source_token", cpu_p["state_token"],
                            vk_p["state_token"])
    assert list(vk_e) == list(cpu_e)
    assert list(vk_e["groups"][0]["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                                 "emitted_longwave"]
    assert (vk_e["executor"], vk_e["state_token"]["stage"]) == ("vulkan.slang.turbid_energy_balance", "energy_balance")
    # One state per domain: the same id throughout, the revision counting the commits.
    assert vk_e["state_token"]["state_id"] == vk["state_token"]["state_id"]
    assert vk_e["state_token"]["state_revision"] == 3
    assert residency(q, twins)["aggregate_download_count"] == 3


@pytest.mark.parametrize("checkpoint", CHECKPOINTS)
@pytest.mark.parametrize("process", ["radiation_field", "static_physiology", "energy_balance"])
def test_failed_commit_changes_nothing_and_the_repeated_call_commits(q, twins, process, checkpoint):
    token = radiation(q, twins)["state_token"]
    request = {"radiation_field": radiation_request(),
               "static_physiology": static_request(token),
               "energy_balance": energy_request(token, max_iterations=2)}[process]
    run = getattr(q, f"_execute_turbid_{process}_vulkan")
    before = residency(q, twins)
    q._set_turbid_commit_failure_vulkan(twins.vk, checkpoint)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {checkpoint}$"):
        run(twins.vk, twins.vk_domain, request)
    assert residency(q, twins) == before
    out = run(twins.vk, twins.vk_domain, request)
    after = residency(q, twins)
    assert out["state_token"]["state_revision"] == token["state_revision"] + 1
    assert after["aggregate_download_count"] == before["aggregate_download_count"] + 1
    assert after["commit_count"] == before["commit_count"] + 1


def test_stale_and_incompatible_tokens_fail_in_the_stager(q, twins):
    first = radiation(q, twins)["state_token"]
    second = radiation(q, twins, seed=6)["state_token"]
    before = residency(q, twins)
    with pytest.raises(ValueError, match=STALE):
        q._execute_turbid_static_physiology_vulkan(twins.vk, twins.vk_domain, static_request(first))
    assert residency(q, twins) == before
    physiology = q._execute_turbid_static_physiology_vulkan(twins.vk, twins.vk_domain, static_request(second))
    with pytest.raises(ValueError, match="^StaticPhysiology requires a radiation-stage token$"):
        q._execute_turbid_static_physiology_vulkan(twins.vk, twins.vk_domain,
                                                   static_request(physiology["state_token"]))
    with pytest.raises(ValueError, match=STALE):
        q._execute_turbid_energy_balance_vulkan(twins.vk, twins.vk_domain, energy_request(second))


def test_static_physiology_commit_shares_the_radiation_spectra(q, twins):
    token = radiation(q, twins, bands=3)["state_token"]
    before = residency(q, twins)
    q._execute_turbid_static_physiology_vulkan(twins.vk, twins.vk_domain, static_request(token))
    after = residency(q, twins)
    # Only the state and convergence buffers are new; the spectra stay shared.
    assert after["allocation_count"] == before["allocation_count"] + 2
    assert after["free_count"] == before["free_count"] + 2
    assert after["states"][0]["buffer_generation_id"] == before["states"][0]["buffer_generation_id"] + 1
    # A new radiation state replaces all four buffers.
    radiation(q, twins)
    assert residency(q, twins)["free_count"] == after["free_count"] + 4


def test_leaf_rrt_takes_32_bands_and_refuses_33(q, twins):
    out = radiation(q, twins, bands=32, rays=1)
    assert len(out["groups"][0]["absorbed_sw_direct"]) == 32
    with pytest.raises(ValueError, match="^Vulkan turbid leaf RRT supports 1 to 32 bands$"):
        radiation(q, twins, bands=33, rays=1)


def test_leaf_rrt_work_beyond_the_32_bit_index_is_refused_before_any_device_work(q, twins):
    before = residency(q, twins)
    with pytest.raises(OverflowError, match="exceeds the 32-bit item index"):
        radiation(q, twins, rays=2**32 - 1)
    assert residency(q, twins) == before


def test_scene_without_optical_media_is_refused_by_each_stager(q, vk_context):
    from cross_backend_scenes import SceneDescription

    bare = crown_twins(q, vk_context, description=SceneDescription(tile=4.0))
    token = dict(state_id=1, domain_id=bare.vk_domain, stage="radiation", workflow_revision=1, domain_revision=1,
                 geometry_revision=1, transport_revision=1, property_revision=1, illumination_revision=1,
                 microclimate_revision=1, sampling_revision=1, state_revision=1)
    calls = [("radiation_field", radiation_request(), "Vulkan Turbid radiation"),
             ("static_physiology", static_request(token), "Vulkan Turbid static physiology"),
             ("energy_balance", energy_request(token), "Vulkan Turbid energy balance")]
    for process, request, name in calls:
        with pytest.raises(RuntimeError, match=f"^{name} requires a built optical scene. No fallback was performed.$"):
            getattr(q, f"_execute_turbid_{process}_vulkan")(bare.vk, bare.vk_domain, request)


@pytest.mark.parametrize("mode, values, name, radiance", SOURCE_MODES)
def test_passive_source_modes(q, vk_context, mode, values, name, radiance):
    scene = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    check_source_mode(lambda *a: q._test_passive_source_contract_vulkan(scene, *a), "vulkan", mode, values, name,
                      radiance)


@pytest.mark.parametrize("mode, values, message", REFUSALS)
def test_passive_source_refusals(q, vk_context, mode, values, message):
    with pytest.raises(ValueError, match=message):
        q._test_passive_source_contract_vulkan(q.VulkanSceneManager(vk_context, TRACE_SHADER), mode, *values)
