"""A refused call into the Vulkan Turbid functions changes nothing: every
residency report, counter and revision of the scene is bit-equal before and
after, whether the arguments were refused before any device work or a query
failed part-way. The requested-sample lists refuse wrong types with TypeError
on both backends."""
import os

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from test_vulkan_turbid_fields import bound_domain
from turbid_crowns import config, state_values
from turbid_process_twins import HI, LO, energy_request, radiation_request, static_request, turbid_description
from vulkan_support import SHADER_DIR, TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

CHANNELS = dict(source="an", direct="apar", diffuse="gs")


class Resident:
    """A crown whose domain, radiation and static-physiology states and field are
    resident on a CPU and a Vulkan scene; 24 samples leave orientation bins empty."""

    def __init__(self, q, vk_context):
        d = SceneDescription(tile=HI[0], ground=0.0, sun=(0.0, 0.0, 1.0), crowns=[Crown(LO, HI, density=1.0)])
        self.context, self.cpu, self.vk = vk_context, cpu_scene(q, d), vulkan_scene(q, vk_context, TRACE_SHADER, d)
        self.cpu_domain, self.vk_domain = bound_domain(q, vk_context, self.cpu, self.vk, 1.0, samples=24)
        self.cpu_static, self.static = [
            q._execute_turbid_static_physiology_embree(self.cpu, self.cpu_domain, static_request(
                q._execute_turbid_radiation_field_embree(self.cpu, self.cpu_domain, radiation_request())["state_token"]))
            ["state_token"],
            q._execute_turbid_static_physiology_vulkan(self.vk, self.vk_domain, static_request(
                q._execute_turbid_radiation_field_vulkan(self.vk, self.vk_domain, radiation_request())["state_token"]))
            ["state_token"]]
        self.cpu_field = q._build_turbid_field_embree(self.cpu, self.cpu_static, CHANNELS, 1 << 22)
        self.field = q._build_turbid_field_vulkan(self.vk, self.static, CHANNELS, 1 << 22)
        self.pool = q._debug_turbid_domain_samples_vulkan(self.vk, self.vk_domain)
        self.batch = [dict(request=turbid_description(((LO, HI),), 1.0),
                           config=config(sample_budget=24, quality="standard"))]
        self.empty_bin = self.normal_no_leaf_holds(q)

    def normal_no_leaf_holds(self, q):
        """A bin centre direction, scaled to 1e30, whose lookup the CPU refuses."""
        for b in range(32):
            theta, phi = (b // 8 + 0.5) * np.pi / 8, (b % 8 + 0.5) * np.pi / 4
            normal = np.array([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)]) * 1e30
            try:
                q._lookup_turbid_field_embree(self.cpu, self.cpu_field, self.pool["position"][:1], normal[None],
                                              "source")
            except ValueError:
                return normal
        pytest.fail("every orientation bin of the root holds leaf area")

    def lookups(self, last_position=None, last_normal=None):
        """Five lookups at samples with their own normals, then the given sixth."""
        positions, normals = self.pool["position"][:6].copy(), self.pool["normal"][:6].copy()
        if last_position is not None:
            positions[5] = last_position
        if last_normal is not None:
            normals[5] = last_normal
        return positions, normals

    def report(self, q):
        return dict(states=q._debug_turbid_state_residency_vulkan(self.vk),
                    fields=q._debug_turbid_field_residency_vulkan(self.vk),
                    domains=q._debug_turbid_residency_vulkan(self.vk),
                    revisions=q._turbid_domain_revisions_vulkan(self.vk, self.vk_domain),
                    relations=q._debug_turbid_scene_relations_vulkan(self.vk),
                    samples=q._debug_turbid_domain_samples_vulkan(self.vk, self.vk_domain)["sample_id"].tobytes())


@pytest.fixture(scope="module")
def resident(q, vk_context):
    return Resident(q, vk_context)


def aggregate(ids, mode="samples", fields=("an",)):
    return lambda q, r: q._aggregate_turbid_state_vulkan(r.vk, r.static, list(fields), mode, ids)


def lookup(**last):
    return lambda q, r: q._lookup_turbid_field_vulkan(r.vk, r.field, *r.lookups(**last), "source")


REFUSED = {
    "sample ids 'abc'": (aggregate("abc"), TypeError),
    "sample ids [1.5]": (aggregate([1.5]), TypeError),
    "sample ids [None]": (aggregate([None]), TypeError),
    "sample ids ['1']": (aggregate(["1"]), TypeError),
    "sample ids 7": (aggregate(7), TypeError),
    "sample id not resident": (aggregate([12345]), ValueError),
    "sample id 2^40": (aggregate([2 ** 40]), ValueError),
    "sample id -1": (aggregate([-1]), ValueError),
    "mode": (aggregate(None, mode="Samples"), ValueError),
    "field name": (aggregate(None, mode="components", fields=("bogus",)), ValueError),
    "lookup normal 1e30 in an empty bin": (lambda q, r: lookup(last_normal=r.empty_bin)(q, r), ValueError),
    "lookup outside every owner": (lookup(last_position=np.float32([100, 100, 100])), ValueError),
    "lookup kind": (lambda q, r: q._lookup_turbid_field_vulkan(r.vk, r.field, *r.lookups(), "bogus"), ValueError),
    "weighted reduction": (lambda q, r: q._test_turbid_weighted_reduction_vulkan(r.vk, [1.0], [0.0]), ValueError),
    "state values": (lambda q, r: q._build_turbid_state_vulkan(
        r.vk, r.vk_domain, state_values(24, p_sun=np.full(24, 2.0))), ValueError),
    "field channels": (lambda q, r: q._build_turbid_field_vulkan(r.vk, r.static, dict(CHANNELS, source="bogus"),
                                                                 1 << 22), ValueError),
    "radiation request": (lambda q, r: q._execute_turbid_radiation_field_vulkan(
        r.vk, r.vk_domain, radiation_request(rays=0)), ValueError),
    "static request": (lambda q, r: q._execute_turbid_static_physiology_vulkan(
        r.vk, r.vk_domain, dict(static_request(r.static), tolerance=-1.0)), ValueError),
    "energy request": (lambda q, r: q._execute_turbid_energy_balance_vulkan(
        r.vk, r.vk_domain, energy_request(r.static, damping=2.0)), ValueError),
    "foreign sampler, no new samples": (lambda q, r: q._build_turbid_domains_vulkan(
        r.context, r.vk, os.path.join(SHADER_DIR, "turbid_state.spv"), r.batch, None), RuntimeError),
    "foreign sampler, extension": (lambda q, r: q._extend_turbid_samples_vulkan(
        r.context, r.vk, os.path.join(SHADER_DIR, "trace.spv"), r.vk_domain, config(sample_budget=48)), RuntimeError),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_refused_call_changes_no_report_counter_or_revision(q, resident, name):
    call, error = REFUSED[name]
    before = resident.report(q)
    with pytest.raises(error):
        call(q, resident)
    assert resident.report(q) == before


def test_the_state_and_field_stay_usable_after_refusals(q, resident):
    before = resident.report(q)
    ids = [int(i) for i in resident.pool["sample_id"][:2]]
    assert aggregate(ids)(q, resident)["samples"]["sample_id"].tolist() == ids
    assert len(lookup()(q, resident)["values"]) == 6
    after = resident.report(q)
    assert after["states"]["device_reduction_count"] == before["states"]["device_reduction_count"] + 1
    assert after["states"]["sample_download_count"] == before["states"]["sample_download_count"] + 1
    assert after["fields"]["device_lookup_count"] == before["fields"]["device_lookup_count"] + 6


@pytest.mark.parametrize("ids, kind", [("abc", "str"), ([1.5], "float"), ([None], "NoneType"), (["1"], "str"),
                                       (7, "int")])
def test_sample_id_lists_of_a_wrong_type_are_type_errors_naming_the_argument(q, resident, ids, kind):
    for fn, scene, token in [(q._aggregate_turbid_state_embree, resident.cpu, resident.cpu_static),
                             (q._aggregate_turbid_state_vulkan, resident.vk, resident.static)]:
        with pytest.raises(TypeError, match=f"^requested sample IDs must be (a sequence of )?integers, not {kind}$"):
            fn(scene, token, ["an"], "samples", ids)
