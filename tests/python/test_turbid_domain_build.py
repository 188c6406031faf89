"""Building, growing and re-sampling Turbid domains on the CPU scene, batches,
and the all-or-nothing commits with their residency record."""
import numpy as np
import pytest

from turbid_crowns import CUBE_VERTICES, config, crown, crowns, state_values

STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
REVISIONS = ["domain_revision", "geometry_revision", "transport_revision", "property_revision",
             "illumination_revision", "microclimate_revision", "sampling_revision"]
CHECKPOINTS = ["packaging", "derived_prune_stage", "table_stage", "table_replace", "removal"]


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def samples(q, scene, domain_id):
    return q._debug_turbid_domain_samples_embree(scene, domain_id)


def snapshot(q, scene, domain_ids=()):
    """Everything a failed call must leave unchanged."""
    return (q._debug_turbid_residency_embree(scene), q._debug_turbid_state_residency_embree(scene),
            [q._turbid_domain_revisions_embree(scene, d) for d in domain_ids])


def test_build_sequence_of_one_domain_key(q, scene):
    request = crown(domain_key=42)
    steps = [
        # (request changes, config changes, expected values)
        ({}, dict(seed=7, sample_budget=512),
         dict(build_count=1, extension_count=0, resident_revision=1, requested_sample_budget=512,
              resident_sample_budget=512, domain_revision=1, geometry_revision=1, sampling_revision=1)),
        ({}, dict(seed=7, sample_budget=512),
         dict(build_count=1, extension_count=0, resident_revision=1, sampling_revision=1)),
        ({}, dict(seed=7, sample_budget=1024),
         dict(build_count=1, extension_count=1, resident_revision=2, sampling_revision=2,
              requested_sample_budget=1024, resident_sample_budget=1024)),
        ({}, dict(seed=8, sample_budget=1024),
         dict(build_count=2, extension_count=1, resident_revision=3, domain_revision=2, geometry_revision=1,
              sampling_revision=3)),
        (dict(vertices=CUBE_VERTICES * np.float32(0.5)), dict(seed=8, sample_budget=1024),
         dict(build_count=3, extension_count=1, resident_revision=4, domain_revision=3, geometry_revision=2,
              sampling_revision=4)),
    ]
    first_id = None
    for number, (request_changes, config_changes, expected) in enumerate(steps, 1):
        r = dict(request)
        if "vertices" in request_changes:
            r = crown(vertices=request_changes["vertices"], domain_key=42)
        life = q._build_turbid_domain_embree(scene, r, config(**config_changes))
        first_id = first_id or life["domain_id"]
        assert life["domain_id"] == first_id, number
        for key, value in expected.items():
            assert life[key] == value, (number, key)
        for key in ["transport_revision", "property_revision", "illumination_revision", "microclimate_revision"]:
            assert life[key] == 1, (number, key)
        assert life["sample_count"] == life["resident_sample_budget"] and life["owner_count"] == 1
        assert life["domain_key"] == 42
        assert (life["backend"], life["workflow"], life["executor"], life["residency"], life["native"]) == (
            "embree", "_turbid_domain_lifecycle", "embree.cpp.turbid_domain", "embree.cpp.host", True)
        assert q._turbid_domain_revisions_embree(scene, first_id) == life


def test_unchanged_request_keeps_samples_and_generation(q, scene):
    life = q._build_turbid_domain_embree(scene, crown(), config())
    before = samples(q, scene, life["domain_id"])
    residency = q._debug_turbid_residency_embree(scene)
    again = q._build_turbid_domain_embree(scene, crown(), config())
    assert again == life
    after = samples(q, scene, life["domain_id"])
    for key in ["sample_id", "position", "normal", "weight"]:
        assert np.array_equal(before[key], after[key])
    now = q._debug_turbid_residency_embree(scene)
    assert now["domains"] == residency["domains"]
    assert now["counters"]["commit_count"] == residency["counters"]["commit_count"] + 1
    assert now["counters"]["generation_count"] == residency["counters"]["generation_count"]


def test_smaller_budget_quality_and_bins_change_no_samples(q, scene):
    life = q._build_turbid_domain_embree(scene, crown(), config(sample_budget=128))
    smaller = q._build_turbid_domain_embree(scene, crown(), config(sample_budget=64, quality="high"))
    assert (smaller["requested_sample_budget"], smaller["resident_sample_budget"]) == (64, 128)
    assert smaller["sampling_revision"] == life["sampling_revision"]
    binned = q._build_turbid_domain_embree(scene, crown(), config(sample_budget=64, orientation_theta_bins=8))
    assert binned["sampling_revision"] == life["sampling_revision"] + 1
    assert binned["resident_revision"] == life["resident_revision"]


def test_property_ids_update_without_resampling(q, scene):
    life = q._build_turbid_domain_embree(scene, crown(), config())
    before = samples(q, scene, life["domain_id"])
    changed = q._build_turbid_domain_embree(scene, crown(property_ids=(21, 22, 23, 24)), config())
    assert changed["resident_revision"] == life["resident_revision"] + 1
    assert changed["build_count"] == 1
    after = samples(q, scene, life["domain_id"])
    assert np.array_equal(before["position"], after["position"])
    assert np.all(after["property_ids"] == [21, 22, 23, 24])


def test_extension_keeps_prefix_and_refuses_seed_change(q, scene):
    life = q._build_turbid_domain_embree(scene, crowns(3), config(sample_budget=32))
    domain_id = life["domain_id"]
    old = samples(q, scene, domain_id)
    grown = q._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=80))
    assert (grown["extension_count"], grown["resident_revision"], grown["sampling_revision"]) == (1, 2, 2)
    assert grown["sample_count"] == 3 * 80
    new = samples(q, scene, domain_id)
    for owner in range(3):
        o0, o1 = old["owner_offsets"][owner], old["owner_offsets"][owner + 1]
        n0 = new["owner_offsets"][owner]
        for key in ["sample_id", "position", "normal", "instance_id", "component_id", "medium_id"]:
            assert np.array_equal(old[key][o0:o1], new[key][n0:n0 + (o1 - o0)]), (owner, key)
    twice = q._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=96))
    assert (twice["extension_count"], twice["resident_revision"]) == (2, 3)
    same = q._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=16))
    assert (same["extension_count"], same["requested_sample_budget"], same["resident_sample_budget"]) == (2, 16, 96)
    with pytest.raises(ValueError, match="^Changing the Turbid seed requires a domain rebuild$"):
        q._extend_turbid_samples_embree(scene, domain_id, config(seed=99, sample_budget=8))
    assert q._turbid_domain_revisions_embree(scene, domain_id) == same
    with pytest.raises(ValueError, match=STALE):
        q._extend_turbid_samples_embree(scene, 0, config())


@pytest.mark.parametrize("checkpoint", CHECKPOINTS)
@pytest.mark.parametrize("operation", ["build", "extend", "batch"])
def test_injected_commit_failure_leaves_scene_unchanged(q, scene, checkpoint, operation):
    life = q._build_turbid_domain_embree(scene, crown(domain_key=5), config())
    domain_id = life["domain_id"]
    state = q._build_turbid_state_embree(scene, domain_id, state_values(life["sample_count"]))
    before = snapshot(q, scene, [domain_id])
    calls = {
        "build": lambda: q._build_turbid_domain_embree(scene, crown(domain_key=5), config(seed=3)),
        "extend": lambda: q._extend_turbid_samples_embree(scene, domain_id, config(sample_budget=128)),
        "batch": lambda: q._build_turbid_domains_embree(
            scene, [dict(request=crown(domain_key=5), config=config(seed=3)),
                    dict(request=crown(domain_key=6, component_id=2), config=config())]),
    }
    q._set_turbid_commit_failure_embree(scene, checkpoint)
    with pytest.raises(RuntimeError) as raised:
        calls[operation]()
    assert str(raised.value) == "Injected Embree Turbid commit failure: " + checkpoint
    assert snapshot(q, scene, [domain_id]) == before
    assert q._aggregate_turbid_state_embree(scene, state, ["temperature"], "components", None)["groups"]
    calls[operation]()  # the arming fired once
    assert q._debug_turbid_residency_embree(scene)["counters"]["commit_count"] == (
        before[0]["counters"]["commit_count"] + 1)


def test_packaging_failure_consumes_id_and_other_manager_unaffected(q, scene):
    other = q.EmbreeSceneManager()
    q._set_turbid_commit_failure_embree(scene, "packaging")
    q._set_turbid_commit_failure_embree(other, "no_such_checkpoint")
    first = q._build_turbid_domain_embree(other, crown(), config())
    with pytest.raises(RuntimeError, match="packaging"):
        q._build_turbid_domain_embree(scene, crown(), config())
    assert q._debug_turbid_residency_embree(scene)["domains"] == []
    life = q._build_turbid_domain_embree(scene, crown(), config())
    assert life["domain_id"] > first["domain_id"] + 1
    q._set_turbid_commit_failure_embree(scene, bytearray(b"removal"))
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: removal$"):
        q._build_turbid_domain_embree(scene, crown(), config())
    q._set_turbid_commit_failure_embree(scene, "table_stage")
    q._set_turbid_commit_failure_embree(scene, "")
    q._build_turbid_domain_embree(scene, crown(), config())


def test_residency_generations_follow_resident_revisions(q, scene):
    assert q._debug_turbid_residency_embree(scene) == {
        "domains": [], "counters": dict(allocation_count=0, upload_count=0, free_count=0, generation_count=0,
                                        commit_count=0)}
    a = q._build_turbid_domain_embree(scene, crown(domain_key=1), config())
    b = q._build_turbid_domain_embree(scene, crown(domain_key=2, component_id=2), config())
    r = q._debug_turbid_residency_embree(scene)
    assert [d["domain_id"] for d in r["domains"]] == sorted([a["domain_id"], b["domain_id"]])
    generation = {d["domain_id"]: d["buffer_generation_id"] for d in r["domains"]}
    assert r["counters"]["generation_count"] == 2 and r["counters"]["commit_count"] == 2
    q._build_turbid_domain_embree(scene, crown(domain_key=1), config(seed=99))
    r2 = q._debug_turbid_residency_embree(scene)
    after = {d["domain_id"]: d for d in r2["domains"]}
    assert after[a["domain_id"]]["buffer_generation_id"] == 3 and after[a["domain_id"]]["resident_revision"] == 2
    assert after[b["domain_id"]]["buffer_generation_id"] == generation[b["domain_id"]]


def test_rebuild_drops_incompatible_state_only(q, scene):
    a = q._build_turbid_domain_embree(scene, crown(domain_key=1), config())
    b = q._build_turbid_domain_embree(scene, crown(domain_key=2, component_id=2), config())
    sa = q._build_turbid_state_embree(scene, a["domain_id"], state_values(a["sample_count"]))
    sb = q._build_turbid_state_embree(scene, b["domain_id"], state_values(b["sample_count"]))
    q._build_turbid_domain_embree(scene, crown(domain_key=1), config(seed=99))
    states = q._debug_turbid_state_residency_embree(scene)["states"]
    assert [s["state_id"] for s in states] == [sb["state_id"]]
    with pytest.raises(ValueError, match="Stale TurbidState"):
        q._aggregate_turbid_state_embree(scene, sa, ["temperature"], "components", None)


def test_batch_replaces_domains_all_or_nothing(q, scene):
    descs = [dict(request=crown(domain_key=k, component_id=k), config=config()) for k in (1, 2, 3)]
    lives = q._build_turbid_domains_embree(scene, descs)
    assert [life["build_count"] for life in lives] == [1, 1, 1]
    ids = [life["domain_id"] for life in lives]
    relations = q._debug_turbid_scene_relations_embree(scene)
    assert len(relations["owners"]) == 3
    state = q._build_turbid_state_embree(scene, ids[2], state_values(lives[2]["sample_count"]))
    before = snapshot(q, scene, ids)
    # One description fails validation: nothing changes, the new domain is not kept.
    bad = [dict(request=crown(domain_key=1, component_id=1), config=config(seed=5)),
           dict(request=crown(domain_key=9, component_id=9, lad=-1.0), config=config())]
    with pytest.raises(ValueError, match="Turbid leaf density and dimensions must be positive"):
        q._build_turbid_domains_embree(scene, bad)
    assert snapshot(q, scene, ids) == before
    # Omitting a domain with the held relations fails coverage; nothing changes.
    with pytest.raises(ValueError, match="coverage"):
        q._build_turbid_domains_embree(scene, descs[:2])
    assert snapshot(q, scene, ids) == before
    again = q._build_turbid_domains_embree(scene, descs)
    assert [life["resident_revision"] for life in again] == [1, 1, 1]
    assert q._debug_turbid_residency_embree(scene)["domains"] == before[0]["domains"]
    assert q._debug_turbid_state_residency_embree(scene)["states"][0]["state_id"] == state["state_id"]


def relations_input(summary):
    """The held relations of cube crowns (one part each) as an input dictionary."""
    from turbid_crowns import CUBE_TRIANGLES
    parts = []
    for k, part in enumerate(summary["parts"]):
        part = dict(part, vertex_offset=8 * k, triangle_offset=12 * k)
        part["alias_medium_id"] = 2**64 - 1 if part["alias_medium_id"] is None else part["alias_medium_id"]
        parts.append(part)
    n = len(parts)
    return dict(contract_revision=1, relation_revision=summary["relation_revision"], owners=summary["owners"],
                parts=parts, overlaps=np.zeros((0, 2), np.uint64), vertices=np.tile(CUBE_VERTICES, (n, 1)),
                triangles=np.concatenate([CUBE_TRIANGLES + 8 * k for k in range(n)]))


def test_batch_relations_supplied_once(q, scene):
    descs = [dict(request=crown(domain_key=k, component_id=k), config=config()) for k in (1, 2)]
    q._build_turbid_domains_embree(scene, descs)
    relations = relations_input(q._debug_turbid_scene_relations_embree(scene))
    twice = [dict(descs[0], scene_relations=relations), dict(descs[1], scene_relations=relations)]
    with pytest.raises(ValueError, match="^Turbid scene relations must be supplied once per batch$"):
        q._build_turbid_domains_embree(scene, twice)
    with pytest.raises(ValueError, match="^Turbid scene relations must be supplied once per batch$"):
        q._build_turbid_domains_embree(scene, twice[:1] + descs[1:], relations)
    assert q._build_turbid_domains_embree(scene, descs, None) == q._build_turbid_domains_embree(scene, descs)


def test_domain_samples_and_queries_refuse_stale_ids(q, scene):
    with pytest.raises(ValueError, match=STALE):
        samples(q, scene, 0)
    life = q._build_turbid_domain_embree(scene, crown(), config())
    with pytest.raises(ValueError, match=STALE):
        q._turbid_domain_revisions_embree(q.EmbreeSceneManager(), life["domain_id"])


def test_registration_order_leaves_room_for_backend_twins(q):
    names = [name for name in vars(q) if name.startswith("_") and "turbid" in name and name.endswith("_embree")]
    domain = ["_preflight_turbid_sampling_embree", "_set_turbid_commit_failure_embree",
              "_debug_turbid_residency_embree", "_build_turbid_domains_embree", "_build_turbid_domain_embree",
              "_extend_turbid_samples_embree", "_turbid_domain_revisions_embree",
              "_debug_turbid_domain_samples_embree", "_debug_turbid_scene_relations_embree"]
    state = ["_build_turbid_state_embree", "_aggregate_turbid_state_embree", "_debug_turbid_state_residency_embree",
             "_test_turbid_weighted_reduction_embree"]
    assert names[:len(domain)] == domain
    assert names[len(domain):len(domain) + len(state)] == state
    assert names[-1] == "_debug_turbid_samples_embree"  # among the CPU functions, after the classes
    module_names = list(vars(q))
    assert module_names.index("EmbreeSceneManager") < module_names.index("_debug_turbid_samples_embree")


def test_revision_rules_of_resampling_and_growth(q, scene):
    request = crown(domain_key=3)
    request["transport_revision"] = 5
    first = q._build_turbid_domain_embree(scene, request, config())
    lower = dict(request, transport_revision=2)
    resampled = q._build_turbid_domain_embree(scene, lower, config(seed=1))
    assert resampled["transport_revision"] == 2 and resampled["build_count"] == 2
    # A larger budget with new property ids grows the pool; the ids are not applied.
    grown_request = crown(domain_key=3, property_ids=(5, 6, 7, 8))
    grown_request["transport_revision"] = 2
    grown = q._build_turbid_domain_embree(scene, grown_request, config(seed=1, sample_budget=128))
    assert grown["extension_count"] == 1
    assert np.all(samples(q, scene, first["domain_id"])["property_ids"] == [11, 12, 13, 14])


def test_revision_overflow_leaves_scene_unchanged(q, scene):
    request = crown(domain_key=4)
    request["domain_revision"] = 2**64 - 1
    life = q._build_turbid_domain_embree(scene, request, config())
    before = snapshot(q, scene, [life["domain_id"]])
    moved = crown(vertices=CUBE_VERTICES * np.float32(2.0), domain_key=4)
    with pytest.raises(OverflowError, match="^TurbidDomain revision overflow$"):
        q._build_turbid_domain_embree(scene, moved, config())
    assert snapshot(q, scene, [life["domain_id"]]) == before


@pytest.mark.parametrize("threads", ["1", "5"])
def test_same_seed_same_samples_for_any_thread_count(q, scene, threads):
    import os
    import pathlib
    import subprocess
    import sys
    code = ("import sys; sys.path.insert(0, sys.argv[1]);"
            "from qaro3d import qaro_gpu as q; from turbid_crowns import crowns;"
            "p = q._debug_turbid_samples_embree(q.EmbreeSceneManager(), crowns(2), 'preview', 9, 300)['payload'];"
            "sys.stdout.write(p['position'].tobytes().hex() + p['normal'].tobytes().hex())")
    here = str(pathlib.Path(__file__).resolve().parent)
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    out = subprocess.run([sys.executable, "-c", code, here], env=env, capture_output=True, text=True, check=True)
    local = q._debug_turbid_samples_embree(scene, crowns(2), "preview", 9, 300)["payload"]
    assert out.stdout == local["position"].tobytes().hex() + local["normal"].tobytes().hex()


def test_batch_omitting_a_domain_drops_it_with_its_state(q, scene):
    descs = [dict(request=crown(domain_key=k, component_id=k), config=config()) for k in (1, 2, 3)]
    lives = q._build_turbid_domains_embree(scene, descs)
    ids = [life["domain_id"] for life in lives]
    kept = q._build_turbid_state_embree(scene, ids[0], state_values(lives[0]["sample_count"]))
    q._build_turbid_state_embree(scene, ids[2], state_values(lives[2]["sample_count"]))
    summary = q._debug_turbid_scene_relations_embree(scene)
    summary = dict(summary, owners=[o for o in summary["owners"] if o["domain_key"] != 3],
                   parts=[p for p in summary["parts"] if p["domain_key"] != 3])
    relations = relations_input(summary)
    relations["relation_revision"] += 1
    again = q._build_turbid_domains_embree(scene, descs[:2], relations)
    assert [life["domain_id"] for life in again] == ids[:2]
    residency = q._debug_turbid_residency_embree(scene)
    assert [d["domain_id"] for d in residency["domains"]] == ids[:2]
    assert [s["state_id"] for s in q._debug_turbid_state_residency_embree(scene)["states"]] == [kept["state_id"]]
    with pytest.raises(ValueError, match=STALE):
        q._turbid_domain_revisions_embree(scene, ids[2])


def test_batch_items_and_mappings(q, scene):
    import types
    description = dict(request=types.MappingProxyType(crown(domain_key=1)),
                       config=types.MappingProxyType(config()))
    (life,) = q._build_turbid_domains_embree(scene, (description,))
    assert life["build_count"] == 1
    with pytest.raises(TypeError, match="^Turbid batch description 1 must be a dict$"):
        q._build_turbid_domains_embree(scene, [description, 5])
    with pytest.raises(KeyError):
        q._build_turbid_domains_embree(scene, [dict(request=crown(domain_key=1))])
    # An empty batch empties a scene without relations; held relations then lack their domains.
    assert q._build_turbid_domains_embree(q.EmbreeSceneManager(), []) == []
    with pytest.raises(ValueError, match="^Turbid domain/relation owner coverage mismatch$"):
        q._build_turbid_domains_embree(scene, [])
    assert len(q._debug_turbid_residency_embree(scene)["domains"]) == 1
