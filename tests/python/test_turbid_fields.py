"""Turbid fields on resident CPU crowns: exact budgets, reuse and revisions,
lookups that return the binned sample values, conservation of the binned sums,
commits with their fault checkpoints, and the debug and residency reports."""
import numpy as np
import pytest

from turbid_crowns import STATE_FIELDS, config, crown, crowns, state_values

CHANNELS = dict(source="an", direct="apar", diffuse="gs")
STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
DEBUG_KEYS = ["cell_count", "morton_code", "parent_index", "depth", "sample_count", "owner_cell_offsets",
              "max_leaf_samples", "ancestor_fallback_count", "integrated_source", "resident_bytes",
              "minimum_resident_bytes", "fallback_probe_position", "fallback_probe_normal", "allocation_count",
              "upload_count", "free_count", "generation_count", "commit_count", "device_assembly_count",
              "device_lookup_count", "topology_source", "host_plan_cell_count", "device_key_generation_count",
              "device_sort_count", "device_split_count", "device_classify_invocation_count",
              "device_scan_invocation_count", "device_fill_invocation_count", "spectral_band_count",
              "spectral_source_front", "spectral_source_back", "spectral_source_resident",
              "device_spectral_source_required", "buffer_generation_id"]


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def resident(q, scene, description=None, seed=0, **config_changes):
    """A resident domain with a host state of distinct per-sample values."""
    # A batch build synthesizes the scene relations that give each owner its part.
    batch = [dict(request=description or crown(), config=config(**config_changes))]
    life = q._build_turbid_domains_embree(scene, batch)[0]
    n = life["sample_count"]
    rng = np.random.default_rng(seed)
    values = state_values(n, p_sun=rng.uniform(0.0, 1.0, n),
                          sunlit={f: rng.uniform(10.0, 30.0, n) for f in STATE_FIELDS},
                          shaded={f: rng.uniform(0.0, 5.0, n) for f in STATE_FIELDS})
    state = q._build_turbid_state_embree(scene, life["domain_id"], values)
    samples = q._debug_turbid_domain_samples_embree(scene, life["domain_id"])
    return life, state, values, samples


def mixed(values, channel):
    p = values["p_sun"].astype(np.float32)
    s = values["sunlit"][channel].astype(np.float32)
    h = values["shaded"][channel].astype(np.float32)
    return (p * s).astype(np.float64) + (1.0 - p.astype(np.float64)) * h.astype(np.float64)


def test_one_owner_root_needs_exactly_1640_bytes(q, scene):
    life, state, _, _ = resident(q, scene, sample_budget=64, max_samples_per_leaf_cell=64)
    with pytest.raises(ValueError) as raised:
        q._build_turbid_field_embree(scene, state, CHANNELS, 1639)
    assert str(raised.value) == "Turbid field memory budget cannot hold mandatory roots"
    assert q._debug_turbid_field_residency_embree(scene)["fields"] == []
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1640)
    debug = q._debug_turbid_field_embree(scene, field)
    assert debug["cell_count"] == 1 and debug["resident_bytes"] == 1640 == debug["minimum_resident_bytes"]
    assert debug["max_leaf_samples"] == 64


@pytest.mark.parametrize("owners, per_owner", [(1, 300), (3, 100)])
def test_resident_bytes_follow_the_cost_model(q, scene, owners, per_owner):
    _, state, _, _ = resident(q, scene, crowns(owners, spacing=0.0), sample_budget=per_owner,
                              max_samples_per_leaf_cell=16)
    debug = q._debug_turbid_field_embree(scene, q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24))
    cells = debug["cell_count"]
    assert cells > owners
    assert debug["resident_bytes"] == 1576 * cells + 56 * owners + 8
    offsets = debug["owner_cell_offsets"]
    assert offsets.dtype == np.uint64 and offsets[0] == 0 and offsets[-1] == cells and len(offsets) == owners + 1
    roots = debug["parent_index"] == 4294967295
    assert list(np.flatnonzero(roots)) == list(offsets[:-1])
    assert (debug["depth"][roots] == 0).all() and (debug["morton_code"][roots] == 0).all()
    assert list(debug["sample_count"][roots]) == [per_owner] * owners
    assert debug["max_leaf_samples"] <= 16


def test_lookup_at_a_sample_returns_its_binned_value(q, scene):
    # One sample per leaf cell: each sample's bin holds only itself.
    _, state, values, samples = resident(q, scene, sample_budget=40, max_samples_per_leaf_cell=1)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24)
    for kind, channel in [("source", "an"), ("direct", "apar"), ("diffuse", "gs")]:
        r = q._lookup_turbid_field_embree(scene, field, samples["position"], samples["normal"], kind)
        np.testing.assert_allclose(r["values"], mixed(values, channel).astype(np.float32), rtol=1e-6)
        assert (r["matched_depth"] > 0).all() and (r["fallback_depth"] == r["matched_depth"]).all()
        assert r["field_token"] is field


def test_strided_and_fortran_queries_give_the_same_values(q, scene):
    _, state, _, samples = resident(q, scene, sample_budget=40, max_samples_per_leaf_cell=8)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24)
    p, n = samples["position"], samples["normal"]
    plain = q._lookup_turbid_field_embree(scene, field, p, n, "source")["values"]
    wide = np.zeros((len(p), 6), np.float64)
    wide[:, ::2] = p
    strided = q._lookup_turbid_field_embree(scene, field, wide[:, ::2], np.asfortranarray(n), "source")
    np.testing.assert_array_equal(strided["values"], plain)
    listed = q._lookup_turbid_field_embree(scene, field, p.tolist(), n.astype(np.float64), "source")
    np.testing.assert_array_equal(listed["values"], plain)


def test_binned_sums_conserve_the_samples(q, scene):
    _, state, values, samples = resident(q, scene, crowns(2, spacing=0.0), sample_budget=200,
                                         max_samples_per_leaf_cell=16)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24)
    debug = q._debug_turbid_field_embree(scene, field)
    expected = float(np.sum(samples["weight"].astype(np.float64) * mixed(values, "an")))
    assert debug["integrated_source"] == pytest.approx(expected, rel=1e-12)


def test_an_empty_leaf_bin_reads_its_nearest_populated_ancestor(q, scene):
    _, state, _, _ = resident(q, scene, sample_budget=400, max_samples_per_leaf_cell=16)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24)
    debug = q._debug_turbid_field_embree(scene, field)
    assert debug["ancestor_fallback_count"] > 0
    probe = np.array([debug["fallback_probe_position"]], np.float32)
    normal = np.array([debug["fallback_probe_normal"]], np.float32)
    r = q._lookup_turbid_field_embree(scene, field, probe, normal, "source")
    assert r["fallback_depth"][0] < r["matched_depth"][0]


def test_selector_resolves_crowns_that_share_space(q, scene):
    # Two components on the same cube: a point inside is ambiguous without a selector.
    two = crowns(2, spacing=0.0)
    _, state, _, samples = resident(q, scene, two, sample_budget=30)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 24)
    point, up = np.array([[0.5, 0.5, 0.5]]), samples["normal"][:1]
    with pytest.raises(ValueError, match="^Turbid field lookup is ambiguous without a stable owner/medium selector$"):
        q._lookup_turbid_field_embree(scene, field, point, up, "source")
    owners = q._debug_turbid_scene_relations_embree(scene)["owners"]
    for k, owner in enumerate(owners):
        up = samples["normal"][30 * k:30 * k + 1]  # populated in this owner's root
        r = q._lookup_turbid_field_embree(scene, field, point, up, "source", owner_ids=[owner["owner_id"]],
                                          medium_ids=[owner["medium_id"]], resolved_alias_medium_ids=[2 ** 64 - 1])
        assert np.isfinite(r["values"][0])
    with pytest.raises(ValueError, match="^Turbid field lookup is outside every field owner$"):
        q._lookup_turbid_field_embree(scene, field, np.array([[3.0, 0.5, 0.5]]), up, "source")


def test_rebuilds_revisions_and_counters(q, scene):
    life, state, values, _ = resident(q, scene, sample_budget=64)
    first = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20)
    assert list(first)[:3] == ["field_id", "domain_id", "field_revision"]
    assert (first["field_revision"], first["orientation_theta_bins"], first["orientation_phi_bins"]) == (1, 4, 8)
    assert (first["backend"], first["workflow"], first["executor"], first["native"]) == \
        ("embree", "turbid_field_assembly", "embree.cpp.turbid_field", True)
    assert q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20) == first
    report = q._debug_turbid_field_residency_embree(scene)
    assert (report["generation_count"], report["commit_count"]) == (1, 2)
    second = q._build_turbid_field_embree(scene, first, dict(CHANNELS, diffuse="ci"), 1 << 20)
    assert (second["field_id"], second["field_revision"]) == (first["field_id"], 2)
    with pytest.raises(ValueError, match="^" + STALE_FIELD + "$"):
        q._debug_turbid_field_embree(scene, first)
    report = q._debug_turbid_field_residency_embree(scene)
    assert report["fields"] == [dict(field_id=first["field_id"], domain_id=life["domain_id"], field_revision=2,
                                     buffer_generation_id=2)]
    assert (report["generation_count"], report["commit_count"]) == (2, 3)
    # A new state of the domain drops its field.
    values["p_sun"][0] = 0.5 if values["p_sun"][0] != 0.5 else 0.25
    q._build_turbid_state_embree(scene, life["domain_id"], values)
    assert q._debug_turbid_field_residency_embree(scene)["fields"] == []
    with pytest.raises(ValueError, match="^" + STALE_FIELD + "$"):
        q._lookup_turbid_field_embree(scene, second, np.full((1, 3), 0.5), np.array([[0, 0, 1.0]]), "source")


@pytest.mark.parametrize("checkpoint", ["field_packaging", "field_table_stage", "field_table_replace",
                                        "field_removal"])
def test_injected_commit_failures_leave_the_fields_as_they_were(q, scene, checkpoint):
    _, state, _, _ = resident(q, scene, sample_budget=64)
    first = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20)
    before = q._debug_turbid_field_residency_embree(scene)
    q._set_turbid_commit_failure_embree(scene, checkpoint)
    with pytest.raises(RuntimeError) as raised:
        q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 21)
    assert str(raised.value) == "Injected Embree Turbid commit failure: " + checkpoint
    assert q._debug_turbid_field_residency_embree(scene) == before
    assert q._debug_turbid_field_embree(scene, first)["resident_bytes"] > 0
    again = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 21)
    assert (again["field_id"], again["field_revision"]) == (first["field_id"], 2)


def test_a_failed_first_build_loses_its_identifier(q, scene):
    _, state, _, _ = resident(q, scene, sample_budget=64)
    q._set_turbid_commit_failure_embree(scene, "field_packaging")
    with pytest.raises(RuntimeError):
        q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20)
    assert q._debug_turbid_field_residency_embree(scene)["fields"] == []
    built = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20)
    other = q.EmbreeSceneManager()
    _, other_state, _, _ = resident(q, other, sample_budget=64)
    assert q._build_turbid_field_embree(other, other_state, CHANNELS, 1 << 20)["field_id"] == built["field_id"] + 1


def test_debug_dictionary_of_a_plain_field(q, scene):
    _, state, _, _ = resident(q, scene, sample_budget=64)
    field = q._build_turbid_field_embree(scene, state, CHANNELS, 1 << 20)
    d = q._debug_turbid_field_embree(scene, field)
    assert list(d) == DEBUG_KEYS
    assert d["topology_source"] == "native.host" and d["spectral_band_count"] == 0
    for key in ["spectral_source_front", "spectral_source_back"]:
        assert d[key].dtype == np.float32 and d[key].shape == (0,)
    assert d["spectral_source_resident"] is False and d["device_spectral_source_required"] is False
    assert d["buffer_generation_id"] == field["field_revision"]
    assert (d["morton_code"].dtype, d["parent_index"].dtype, d["depth"].dtype, d["sample_count"].dtype) == \
        (np.uint64, np.uint32, np.uint32, np.uint32)
    assert type(d["integrated_source"]) is float and len(d["fallback_probe_normal"]) == 3
    assert all(d[k] == 0 for k in DEBUG_KEYS[21:28])


def test_generic_states_make_no_spectral_sources(q, scene):
    _, state, _, _ = resident(q, scene, sample_budget=64)
    with pytest.raises(ValueError, match="temperature-bearing static physiology or energy_balance"):
        q._build_turbid_thermal_source_embree(scene, state, [10000.0], [0.98], 1 << 20)
    with pytest.raises(ValueError, match="^Turbid SIF source requires a static physiology state token$"):
        q._build_turbid_sif_source_embree(scene, state, [740.0], [650.0], [[1.0]], [[1.0]], 1 << 20)
