"""Turbid fields resident on the Vulkan scene: the device-built tree equal to the
CPU's on the same samples and state values, lookups of the three kinds with and
without owner selectors, the commit's reuse, frees and fault checkpoints, the
hard byte plan, thermal and SIF source fields over static-physiology states,
and their emission in Vulkan camera images against the CPU's."""
import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, square_mesh, vulkan_scene
from test_turbid_processes import planck
from turbid_crowns import (CUBE_TRIANGLES, CUBE_VERTICES, STATE_FIELDS, bind_relations, component, config, crown, crowns,
                           state_values)
from turbid_process_twins import (HI, LO, SAMPLER, radiation_owner, radiation_request, static_request,
                                  turbid_description)
from vulkan_support import TRACE_SHADER

# Lavapipe compiles the vegetation-volume program the first time a process meets it.
pytestmark = pytest.mark.timeout(300, method="thread")

CHANNELS = dict(source="an", direct="apar", diffuse="gs")
NONE = 2 ** 64 - 1
STALE = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
CELL_KEYS = ["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
             "max_leaf_samples", "ancestor_fallback_count", "fallback_probe_position", "fallback_probe_normal"]


def random_values(n, seed=0):
    rng = np.random.default_rng(seed)
    return state_values(n, p_sun=rng.uniform(0.0, 1.0, n), sunlit={f: rng.uniform(10.0, 30.0, n) for f in STATE_FIELDS},
                        shaded={f: rng.uniform(0.0, 5.0, n) for f in STATE_FIELDS})


class Pair:
    """One description made resident on a CPU scene and on a Vulkan scene with the
    same samples and the same generic state values."""

    def __init__(self, q, vk_context, vk, description, seed=0, **cfg):
        self.q, self.cpu, self.vk = q, q.EmbreeSceneManager(), vk
        batch = [dict(request=description, config=config(**cfg))]
        cpu_life = q._build_turbid_domains_embree(self.cpu, batch)[0]
        self.life = q._build_turbid_domains_vulkan(vk_context, vk, SAMPLER, batch, None)[0]
        self.values = random_values(self.life["sample_count"], seed)
        self.cpu_state = q._build_turbid_state_embree(self.cpu, cpu_life["domain_id"], self.values)
        self.vk_state = q._build_turbid_state_vulkan(vk, self.life["domain_id"], self.values)
        self.samples = q._debug_turbid_domain_samples_vulkan(vk, self.life["domain_id"])
        self.owners = q._debug_turbid_scene_relations_vulkan(vk)["owners"]

    def fields(self, budget=1 << 24):
        return (self.q._build_turbid_field_embree(self.cpu, self.cpu_state, CHANNELS, budget),
                self.q._build_turbid_field_vulkan(self.vk, self.vk_state, CHANNELS, budget))

    def residency(self):
        return self.q._debug_turbid_field_residency_vulkan(self.vk)


@pytest.fixture
def vk_scene(q, vk_context):
    return q.VulkanSceneManager(vk_context, TRACE_SHADER)


@pytest.fixture
def pair(q, vk_context, vk_scene):
    """Two crowns sharing one cube (a point inside is in both), 150 samples each."""
    return Pair(q, vk_context, vk_scene, crowns(2, spacing=0.0), sample_budget=150, max_samples_per_leaf_cell=8)


def test_the_device_tree_is_the_cpu_tree(q, pair):
    cpu_field, vk_field = pair.fields()
    assert (vk_field["backend"], vk_field["workflow"], vk_field["executor"]) == (
        "vulkan", "turbid_field_assembly", "vulkan.slang.turbid_field")
    cpu, vk = q._debug_turbid_field_embree(pair.cpu, cpu_field), q._debug_turbid_field_vulkan(pair.vk, vk_field)
    for key in CELL_KEYS:
        np.testing.assert_array_equal(vk[key], cpu[key], err_msg=key)
    assert vk["cell_count"] > 2
    assert vk["integrated_source"] == pytest.approx(cpu["integrated_source"], rel=1e-5)
    assert vk["topology_source"] == "vulkan.slang.device"
    assert (vk["device_key_generation_count"], vk["device_sort_count"], vk["device_split_count"]) == (1, 1, 1)
    assert vk["device_classify_invocation_count"] == 300
    assert vk["device_fill_invocation_count"] == 32 * vk["cell_count"]
    # Bytes: a slot costs 1,048, the owners 32 each; the slots are capped at 10 x 300 + 2.
    assert vk["resident_bytes"] == 3002 * 1048 + 64
    assert vk["minimum_resident_bytes"] == vk["cell_count"] * 1048 + 64
    assert vk["buffer_generation_id"] == 1 and vk["spectral_source_front"].shape == (0,)
    # No scene instance: cells, bounds and bins only, no instance map.
    r = pair.residency()
    assert (r["allocation_count"], r["upload_count"], r["generation_count"], r["commit_count"],
            r["device_assembly_count"]) == (3, 2, 1, 1, 1)


def check_lookups(q, pair, cpu_field, vk_field, positions, normals, **selector):
    for kind in ["source", "direct", "diffuse"]:
        cpu = q._lookup_turbid_field_embree(pair.cpu, cpu_field, positions, normals, kind, **selector)
        vk = q._lookup_turbid_field_vulkan(pair.vk, vk_field, positions, normals, kind, **selector)
        assert (vk["backend"], vk["executor"], vk["field_token"] is vk_field) == (
            "vulkan", "vulkan.slang.turbid_field_lookup", True)
        np.testing.assert_allclose(vk["values"], cpu["values"], rtol=1e-5, err_msg=kind)
        np.testing.assert_array_equal(vk["matched_depth"], cpu["matched_depth"])
        np.testing.assert_array_equal(vk["fallback_depth"], cpu["fallback_depth"])


def test_lookups_with_selectors_match_the_cpu_and_count_only_answers(q, pair):
    cpu_field, vk_field = pair.fields()
    s = pair.samples
    for k, owner in enumerate(pair.owners):
        rows = slice(150 * k, 150 * k + 2)
        select = dict(owner_ids=[owner["owner_id"]] * 2, medium_ids=[owner["medium_id"]] * 2,
                      resolved_alias_medium_ids=[NONE] * 2)
        check_lookups(q, pair, cpu_field, vk_field, s["position"][rows], s["normal"][rows], **select)
    assert pair.residency()["device_lookup_count"] == 12
    inside, up = np.array([[0.5, 0.5, 0.5]]), s["normal"][:1]
    owner = pair.owners[0]
    refusals = [
        (dict(), "Turbid field lookup is ambiguous without a stable owner/medium selector"),
        (dict(owner_ids=[owner["owner_id"]], medium_ids=[owner["medium_id"]],
              resolved_alias_medium_ids=[owner["medium_id"]]),
         "Turbid field owner selection requires stable owner and medium IDs"),
        (dict(owner_ids=[12345], medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=[NONE]),
         "Turbid field owner selector does not belong to this domain"),
    ]
    for selector, message in refusals:
        for lookup, scene, field in [(q._lookup_turbid_field_embree, pair.cpu, cpu_field),
                                     (q._lookup_turbid_field_vulkan, pair.vk, vk_field)]:
            with pytest.raises(ValueError, match="^" + message + "$"):
                lookup(scene, field, inside, up, "source", **selector)
    with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
        q._lookup_turbid_field_vulkan(pair.vk, vk_field, np.array([[3.0, 0.5, 0.5]]), up, "source")
    assert pair.residency()["device_lookup_count"] == 12


def test_lookups_without_selector_and_an_orientation_no_leaf_holds(q, vk_context, vk_scene):
    single = Pair(q, vk_context, vk_scene, crown(), sample_budget=24, max_samples_per_leaf_cell=4)
    cpu_field, vk_field = single.fields()
    s = single.samples
    check_lookups(q, single, cpu_field, vk_field, s["position"][:3], s["normal"][3:6])
    # A bin centre direction no sample's normal falls in: the CPU and the device refuse alike.
    for b in range(32):
        theta, phi = (b // 8 + 0.5) * np.pi / 8, (b % 8 + 0.5) * np.pi / 4
        normal = np.array([[np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)]])
        try:
            q._lookup_turbid_field_embree(single.cpu, cpu_field, s["position"][:1], normal, "source")
        except ValueError as e:
            assert str(e) == "Turbid field orientation has no populated ancestor"
            break
    else:
        pytest.fail("every orientation bin of the root holds leaf area")
    before = single.residency()["device_lookup_count"]
    with pytest.raises(ValueError, match="^Turbid field lookup has no populated spatial/orientation ancestor$"):
        q._lookup_turbid_field_vulkan(single.vk, vk_field, s["position"][:1], normal, "source")
    assert single.residency()["device_lookup_count"] == before


def bound_domain(q, vk_context, cpu, vk, lad, samples=200):
    """The crown box's domain on both scenes, its relation part naming the crown's instance 1."""
    batch = [dict(request=turbid_description(((LO, HI),), lad), config=config(sample_budget=samples,
                                                                               quality="standard"))]
    q._build_turbid_domains_embree(cpu, batch)
    held = q._debug_turbid_scene_relations_embree(cpu)
    relations = bind_relations(held, {(1, 1): (batch[0]["request"]["vertices"], CUBE_TRIANGLES)}, {(1, 1): 1})
    return (q._build_turbid_domains_embree(cpu, batch, relations)[0]["domain_id"],
            q._build_turbid_domains_vulkan(vk_context, vk, SAMPLER, batch, relations)[0]["domain_id"])


class Crowned:
    """A black ground (instance 0) under a crown box (instance 1) dense enough to hide it from the nadir
    camera, two bands, on both backends; the crown's domain is resident on both."""

    def __init__(self, q, vk_context, lad=20.0):
        d = SceneDescription(bands=2, tile=HI[0], ground=0.0, sun=(0.0, 0.0, 1.0), crowns=[Crown(LO, HI, density=lad)],
                             image=4)
        self.q, self.cpu, self.vk = q, cpu_scene(q, d), vulkan_scene(q, vk_context, TRACE_SHADER, d)
        self.cpu_domain, self.vk_domain = bound_domain(q, vk_context, self.cpu, self.vk, lad)
        self.samples = len(q._debug_turbid_domain_samples_vulkan(self.vk, self.vk_domain)["sample_id"])

    def static_states(self, temperature=300.0):
        """Radiation then static physiology with both leaf classes at `temperature` on both backends."""
        q, out = self.q, []
        for suffix, scene, domain in [("embree", self.cpu, self.cpu_domain), ("vulkan", self.vk, self.vk_domain)]:
            r = getattr(q, "_execute_turbid_radiation_field_" + suffix)(scene, domain,
                                                                        radiation_request(bands=2, direct=400.0))
            p = getattr(q, "_execute_turbid_static_physiology_" + suffix)(
                scene, domain, static_request(r["state_token"], temperature_sunlit=temperature,
                                              temperature_shaded=temperature))
            out.append(p["state_token"])
        return out

    def residency(self):
        return self.q._debug_turbid_field_residency_vulkan(self.vk)


@pytest.fixture
def crowned(q, vk_context):
    return Crowned(q, vk_context)


def test_recommit_keeps_the_buffers_and_a_new_state_frees_four(q, crowned):
    state = q._build_turbid_state_vulkan(crowned.vk, crowned.vk_domain, random_values(crowned.samples))
    field = q._build_turbid_field_vulkan(crowned.vk, state, CHANNELS, 1 << 22)
    first = crowned.residency()
    assert (first["allocation_count"], first["upload_count"]) == (4, 3)  # with the instance map
    assert q._build_turbid_field_vulkan(crowned.vk, state, CHANNELS, 1 << 22) == field
    assert crowned.residency() == dict(first, commit_count=first["commit_count"] + 1)
    q._build_turbid_state_vulkan(crowned.vk, crowned.vk_domain, random_values(crowned.samples, seed=1))
    after = crowned.residency()
    assert after["fields"] == [] and after["free_count"] == first["free_count"] + 4
    with pytest.raises(ValueError, match="^" + STALE + "$"):
        q._debug_turbid_field_vulkan(crowned.vk, field)


# Allocations, uploads and assemblies done before the checkpoint; they stay counted.
@pytest.mark.parametrize("checkpoint, allocations, uploads, assembled", [
    ("field_packaging", 0, 0, 0), ("allocation:2", 1, 0, 0), ("upload:2", 3, 1, 0), ("field_assembly", 3, 2, 0),
    ("allocation:4", 3, 2, 0), ("upload:3", 4, 2, 0), ("field_table_stage", 4, 3, 1),
    ("field_table_replace", 4, 3, 1), ("field_removal", 4, 3, 1)])
def test_a_failed_commit_leaves_the_fields_as_they_were(q, crowned, checkpoint, allocations, uploads, assembled):
    state = q._build_turbid_state_vulkan(crowned.vk, crowned.vk_domain, random_values(crowned.samples))
    first = q._build_turbid_field_vulkan(crowned.vk, state, CHANNELS, 1 << 22)
    before = crowned.residency()
    q._set_turbid_commit_failure_vulkan(crowned.vk, checkpoint)
    with pytest.raises(RuntimeError) as raised:
        q._build_turbid_field_vulkan(crowned.vk, state, CHANNELS, 1 << 23)
    assert str(raised.value) == "Injected Vulkan Turbid commit failure: " + checkpoint
    after = crowned.residency()
    assert after == dict(before, allocation_count=before["allocation_count"] + allocations,
                         upload_count=before["upload_count"] + uploads,
                         free_count=before["free_count"] + allocations,
                         device_assembly_count=before["device_assembly_count"] + assembled)
    assert q._debug_turbid_field_vulkan(crowned.vk, first)["buffer_generation_id"] == 1
    again = q._build_turbid_field_vulkan(crowned.vk, state, CHANNELS, 1 << 23)
    assert (again["field_id"], again["field_revision"]) == (first["field_id"], 2)
    assert crowned.residency()["fields"][0]["buffer_generation_id"] == 2


def test_the_hard_byte_plan(q, vk_context, vk_scene):
    # One owner in a scene of one instance: 32 + 4 fixed bytes and 1,048 per cell slot.
    v, n, t = square_mesh((0.0, 0.0), (1.0, 1.0), 0.0)
    vk_scene.add_instance(vk_scene.add_mesh(v, n, t, 0), 0.0, 0.0, 0.0, 1.0)

    def field_of(samples, budget):
        batch = [dict(request=crown(), config=config(sample_budget=samples, max_samples_per_leaf_cell=64))]
        life = q._build_turbid_domains_vulkan(vk_context, vk_scene, SAMPLER, batch, None)[0]
        state = q._build_turbid_state_vulkan(vk_scene, life["domain_id"], random_values(samples))
        return q._build_turbid_field_vulkan(vk_scene, state, CHANNELS, budget)

    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold mandatory roots$"):
        field_of(64, 1083)
    root = q._debug_turbid_field_vulkan(vk_scene, field_of(64, 1084))
    assert (root["cell_count"], root["resident_bytes"], root["max_leaf_samples"]) == (1, 1084, 64)
    with pytest.raises(ValueError, match="^Vulkan Turbid field hard budget cannot hold adaptive topology$"):
        field_of(65, 1084)
    planned = q._debug_turbid_field_vulkan(vk_scene, field_of(100, 1 << 30))
    assert planned["resident_bytes"] == 1001 * 1048 + 36


def populated_spectra(debug, bands):
    front = debug["spectral_source_front"].reshape(-1, 32, bands)
    back = debug["spectral_source_back"].reshape(-1, 32, bands)
    return front, back


def test_thermal_source_is_planck_in_every_populated_bin_and_follows_its_wavelengths(q, crowned):
    cpu_state, vk_state = crowned.static_states(300.0)
    wavelengths = [8000.0, 11000.0]
    vk_field = q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, wavelengths, [1.0], 1 << 24)
    cpu_field = q._build_turbid_thermal_source_embree(crowned.cpu, cpu_state, wavelengths, [1.0], 1 << 24)
    assert (vk_field["workflow"], vk_field["executor"]) == ("turbid_thermal_source", "vulkan.slang.turbid_thermal_source")
    vk, cpu = q._debug_turbid_field_vulkan(crowned.vk, vk_field), q._debug_turbid_field_embree(crowned.cpu, cpu_field)
    assert vk["device_spectral_source_required"] is True and vk["spectral_source_resident"] is True
    assert vk["spectral_band_count"] == 2 and vk["cell_count"] == cpu["cell_count"]
    front, back = populated_spectra(vk, 2)
    np.testing.assert_array_equal(front, back)
    populated = front[:, :, 0] > 0
    assert populated.sum() >= 32
    expected = [planck(w, 300.0) for w in wavelengths]
    for j in range(2):
        np.testing.assert_allclose(front[:, :, j][populated], expected[j], rtol=1e-5)
    cpu_front, _ = populated_spectra(cpu, 2)
    np.testing.assert_allclose(cpu_front[:, :, 0][populated], expected[0], rtol=1e-5)

    # An identical rebuild keeps the token and the Buffers; other wavelengths make a new revision.
    held = crowned.residency()
    same = q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, wavelengths, [1.0], 1 << 24)
    assert (same["field_id"], same["field_revision"]) == (vk_field["field_id"], vk_field["field_revision"])
    assert crowned.residency() == dict(held, commit_count=held["commit_count"] + 1)
    wider = q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, [8000.0, 9000.0, 11000.0], [1.0], 1 << 24)
    assert (wider["field_id"], wider["field_revision"]) == (vk_field["field_id"], 2)
    debug = q._debug_turbid_field_vulkan(crowned.vk, wider)
    assert debug["spectral_band_count"] == 3 and debug["spectral_source_front"].shape == (debug["cell_count"] * 96,)
    assert debug["buffer_generation_id"] == 2 and crowned.residency()["free_count"] == held["free_count"] + 6
    # A later process commit on the domain drops the field and frees its six Buffers.
    freed = crowned.residency()["free_count"]
    q._execute_turbid_radiation_field_vulkan(crowned.vk, crowned.vk_domain, radiation_request(bands=2))
    assert crowned.residency()["fields"] == [] and crowned.residency()["free_count"] == freed + 6


def test_sif_source_agrees_with_the_cpu_chain_and_zero_matrices_emit_nothing(q, crowned):
    cpu_state, vk_state = crowned.static_states(300.0)
    args = ([740.0, 760.0], [450.0, 650.0], [[0.5, 0.25], [0.1, 0.3]], [[0.05, 0.4], [0.2, 0.1]], 1 << 24)
    vk = q._debug_turbid_field_vulkan(crowned.vk, q._build_turbid_sif_source_vulkan(crowned.vk, vk_state, *args))
    cpu = q._debug_turbid_field_embree(crowned.cpu, q._build_turbid_sif_source_embree(crowned.cpu, cpu_state, *args))
    vk_front, vk_back = populated_spectra(vk, 2)
    cpu_front, cpu_back = populated_spectra(cpu, 2)
    # Each backend's radiation run is its own Monte Carlo estimate: compare the roots' leaf-area means.
    np.testing.assert_allclose(vk_front[0], cpu_front[0], rtol=0.05)
    np.testing.assert_allclose(vk_back[0], cpu_back[0], rtol=0.05)
    assert not np.array_equal(vk_front, vk_back)
    # The device reads one excitation row per radiation band of the state.
    with pytest.raises(ValueError, match="^Turbid SIF source requires matching resident radiation bands$"):
        q._build_turbid_sif_source_vulkan(crowned.vk, vk_state, [740.0], [450.0, 550.0, 650.0], [[0.1, 0.1, 0.1]],
                                          [[0.1, 0.1, 0.1]], 1 << 24)
    zero = q._build_turbid_sif_source_vulkan(crowned.vk, vk_state, [740.0, 760.0], [450.0, 650.0],
                                             np.zeros((2, 2)), np.zeros((2, 2)), 1 << 24)
    d = q._debug_turbid_field_vulkan(crowned.vk, zero)
    assert not d["spectral_source_front"].any() and not d["spectral_source_back"].any()
    assert d["integrated_source"] > 0.0  # the bins still hold leaf area


def test_thermal_image_of_a_thick_crown_is_emissivity_times_planck(q, crowned):
    cpu_state, vk_state = crowned.static_states(300.0)
    wavelengths = [8000.0, 11000.0]
    q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, wavelengths, [0.97], 1 << 24)
    q._build_turbid_thermal_source_embree(crowned.cpu, cpu_state, wavelengths, [0.97], 1 << 24)
    for scene in (crowned.cpu, crowned.vk):
        scene.set_thermal_mode(True, wavelengths)
    vk = crowned.vk.simulate_backward(spp=4, max_depth=3)["payload"]
    cpu = q.simulate_cpu(crowned.cpu, spp=4)["payload"]
    expected = [0.97 * planck(w, 300.0) for w in wavelengths]
    for j in range(2):
        np.testing.assert_allclose(vk[..., j], expected[j], rtol=1e-5)
        np.testing.assert_allclose(cpu[..., j], expected[j], rtol=1e-5)
    # A field whose bands are not the sensor's is refused.
    q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, [8000.0, 9000.0, 11000.0], [0.97], 1 << 24)
    with pytest.raises(RuntimeError, match="^Passive Turbid observation bands do not match the sensor. "
                                           "No fallback was performed.$"):
        crowned.vk.simulate_backward(spp=1, max_depth=3)


def test_sif_image_agrees_with_the_cpu_image(q, crowned):
    cpu_state, vk_state = crowned.static_states(300.0)
    args = ([740.0, 760.0], [450.0, 650.0], [[0.5, 0.25], [0.1, 0.3]], [[0.05, 0.4], [0.2, 0.1]], 1 << 24)
    q._build_turbid_sif_source_vulkan(crowned.vk, vk_state, *args)
    q._build_turbid_sif_source_embree(crowned.cpu, cpu_state, *args)
    for scene in (crowned.cpu, crowned.vk):
        scene.set_sif_only_mode(True)
    outputs = ["standard_error"]
    vk = crowned.vk.simulate_backward(spp=64, max_depth=3, outputs=outputs, max_output_order=2)
    cpu = q.simulate_cpu(crowned.cpu, spp=64, outputs=outputs)
    for j in range(2):
        a, b = vk["payload"][..., j], cpu["payload"][..., j]
        se = np.sqrt(np.mean(vk["standard_error"][..., j] ** 2 + cpu["standard_error"][..., j] ** 2) / a.size)
        assert a.mean() > 0.0 and abs(a.mean() - b.mean()) <= 4.0 * se + 1e-6 * b.mean()


def test_two_crowns_two_fields_each_emit_their_own_temperature(q, vk_context):
    """Two crown boxes side by side (instances 1 and 2), each its own domain with its own thermal source:
    the camera run merges the two fields, and each half of the image sees its crown's temperature."""
    boxes = [((0.0, 0.0, 1.0), (2.0, 4.0, 3.0)), ((2.0, 0.0, 1.0), (4.0, 4.0, 3.0))]
    d = SceneDescription(bands=2, tile=4.0, ground=0.0, sun=(0.0, 0.0, 1.0),
                         crowns=[Crown(lo, hi, density=20.0) for lo, hi in boxes], image=4)
    vk = vulkan_scene(q, vk_context, TRACE_SHADER, d)
    cpu = cpu_scene(q, d)
    geometry, batch = {}, []
    for k, (lo, hi) in enumerate(boxes):
        v = np.asarray(lo, np.float32) + CUBE_VERTICES * (np.asarray(hi, np.float32) - np.asarray(lo, np.float32))
        geometry[(k + 1, k + 1)] = (v, CUBE_TRIANGLES)
        batch.append(dict(request=dict(domain_key=k, components=[component(v, instance_id=k + 1, component_id=k + 1,
                                                                             lad=20.0)],
                                       vertices=v, triangles=CUBE_TRIANGLES),
                          config=config(sample_budget=100, quality="standard")))
    q._build_turbid_domains_embree(cpu, batch)
    held = q._debug_turbid_scene_relations_embree(cpu)

    relations = bind_relations(held, geometry, {(1, 1): 1, (2, 2): 2})
    lives = q._build_turbid_domains_vulkan(vk_context, vk, SAMPLER, batch, relations)
    for k, (life, temperature) in enumerate(zip(lives, (300.0, 280.0))):
        request = radiation_request(bands=2, direct=400.0)
        request["owners"] = [radiation_owner(k, bands=2)]
        r = q._execute_turbid_radiation_field_vulkan(vk, life["domain_id"], request)
        p = q._execute_turbid_static_physiology_vulkan(
            vk, life["domain_id"], static_request(r["state_token"], temperature_sunlit=temperature,
                                                  temperature_shaded=temperature))
        q._build_turbid_thermal_source_vulkan(vk, p["state_token"], [8000.0, 11000.0], [0.97], 1 << 24)

    vk.set_thermal_mode(True, [8000.0, 11000.0])
    image = vk.simulate_backward(spp=4, max_depth=3)["payload"]
    for j, w in enumerate([8000.0, 11000.0]):
        np.testing.assert_allclose(image[:, :2, j], 0.97 * planck(w, 300.0), rtol=1e-5)
        np.testing.assert_allclose(image[:, 2:, j], 0.97 * planck(w, 280.0), rtol=1e-5)


def test_a_source_whose_part_names_the_ground_is_refused(q, vk_context, crowned):
    """Relations whose crown part names the ground (instance 0) would leave the crown without its emission: once
    they replace the scene's relations under a built thermal source, the camera run and a source build refuse."""
    _, vk_state = crowned.static_states(300.0)
    q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, [8000.0, 11000.0], [0.97], 1 << 22)
    batch = [dict(request=turbid_description(((LO, HI),), 20.0), config=config(sample_budget=200, quality="standard"))]
    held = q._debug_turbid_scene_relations_vulkan(crowned.vk)
    relations = bind_relations(held, {(1, 1): (batch[0]["request"]["vertices"], CUBE_TRIANGLES)}, {(1, 1): 0})
    q._build_turbid_domains_vulkan(vk_context, crowned.vk, SAMPLER, batch, relations)
    assert len(crowned.residency()["fields"]) == 1
    part = q._debug_turbid_scene_relations_vulkan(crowned.vk)["parts"][0]
    message = (f"^Turbid scene part {part['part_id']} of owner {part['owner_id']} names backend instance 0, whose "
               "mesh's material carries no optical medium; pass scene relations whose parts name the instance of "
               "their crown's medium$")
    crowned.vk.set_thermal_mode(True, [8000.0, 11000.0])
    with pytest.raises(ValueError, match=message):
        crowned.vk.simulate_backward(spp=1, max_depth=3)
    with pytest.raises(ValueError, match=message):
        q._build_turbid_thermal_source_vulkan(crowned.vk, vk_state, [8000.0, 11000.0], [0.97], 1 << 22)
