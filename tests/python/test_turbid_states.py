"""Turbid states on the CPU scene: tokens, residency, aggregation and the weighted
reduction compared with numpy on the same samples."""
import numpy as np
import pytest

from turbid_crowns import STATE_FIELDS, config, crown, crowns, state_values


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


@pytest.fixture
def domain(q, scene):
    return q._build_turbid_domain_embree(scene, crowns(3), config(sample_budget=50))


def random_values(n, seed=0):
    rng = np.random.default_rng(seed)
    sunlit = {name: rng.normal(20.0, 5.0, n) for name in STATE_FIELDS}
    shaded = {name: rng.normal(5.0, 2.0, n) for name in STATE_FIELDS}
    converged = rng.integers(0, 2, n)
    values = state_values(n, p_sun=rng.uniform(0.0, 1.0, n), sunlit=sunlit, shaded=shaded)
    values["sunlit"]["converged"] = np.ones(n, np.uint8)
    values["shaded"]["converged"] = converged.astype(np.uint8)
    return values


def test_same_values_same_token_changed_values_next_revision(q, scene, domain):
    n = domain["sample_count"]
    values = random_values(n)
    first = q._build_turbid_state_embree(scene, domain["domain_id"], values)
    assert q._build_turbid_state_embree(scene, domain["domain_id"], values) == first
    assert (first["stage"], first["workflow_revision"], first["workflow"], first["executor"]) == (
        "generic", 1, "turbid_state_residency", "embree.cpp.turbid_state")
    residency = q._debug_turbid_state_residency_embree(scene)
    assert residency["generation_count"] == 1 and residency["commit_count"] == 2
    values["p_sun"][0] = 0.125
    second = q._build_turbid_state_embree(scene, domain["domain_id"], values)
    assert second["state_id"] == first["state_id"] and second["state_revision"] == first["state_revision"] + 1
    with pytest.raises(ValueError, match="Stale TurbidState"):
        q._aggregate_turbid_state_embree(scene, first, ["temperature"], "components", None)
    residency = q._debug_turbid_state_residency_embree(scene)
    assert residency["states"] == [dict(state_id=second["state_id"], domain_id=domain["domain_id"],
                                        state_revision=2, buffer_generation_id=2)]
    assert residency["generation_count"] == 2


def test_state_packaging_failure_keeps_previous_state(q, scene, domain):
    n = domain["sample_count"]
    first = q._build_turbid_state_embree(scene, domain["domain_id"], random_values(n))
    before = q._debug_turbid_state_residency_embree(scene)
    for checkpoint in ["state_packaging", "derived_prune_stage"]:
        q._set_turbid_commit_failure_embree(scene, checkpoint)
        with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: " + checkpoint + "$"):
            q._build_turbid_state_embree(scene, domain["domain_id"], random_values(n, seed=1))
        assert q._debug_turbid_state_residency_embree(scene) == before
        assert q._aggregate_turbid_state_embree(scene, first, ["an"], "components", None)["groups"]
        before = q._debug_turbid_state_residency_embree(scene)
    assert q._build_turbid_state_embree(scene, domain["domain_id"], random_values(n, seed=1))["state_revision"] == 2


def numpy_statistics(weights, p, sunlit, shaded):
    w = weights.astype(np.float64) / weights.astype(np.float64).sum()
    p = p.astype(np.float64)
    s, h = sunlit.astype(np.float64), shaded.astype(np.float64)
    mean = np.sum((p * s + (1 - p) * h) * w)
    second = np.sum((p * s * s + (1 - p) * h * h) * w)
    p_total = np.sum(w * p)
    return dict(mean=mean, sunlit_mean=np.sum(p * w * s) / p_total, shaded_mean=np.sum((1 - p) * w * h) / (1 - p_total),
                second_moment=second, variance=max(second - mean * mean, 0.0)), p_total


def test_aggregation_matches_numpy(q, scene, domain):
    n = domain["sample_count"]
    values = random_values(n, seed=4)
    token = q._build_turbid_state_embree(scene, domain["domain_id"], values)
    fields = ["temperature", "apar", "an"]
    out = q._aggregate_turbid_state_embree(scene, token, tuple(fields), "components", None)
    assert out["state_token"] is token
    assert list(out)[1:] == ["groups", "diagnostics", "backend", "workflow", "executor", "native"]
    assert (out["workflow"], out["executor"]) == ("turbid_state_aggregation", "embree.cpp.turbid_state_reduction")
    pool = q._debug_turbid_domain_samples_embree(scene, domain["domain_id"])
    offsets = pool["owner_offsets"]
    assert [g["instance_id"] for g in out["groups"]] == [1, 2, 3]
    for g, group in enumerate(out["groups"]):
        sl = slice(offsets[g], offsets[g + 1])
        weights = pool["weight"][sl]
        assert group["support"] == 50
        assert group["leaf_area"] == pytest.approx(weights.astype(np.float64).sum(), rel=1e-12)
        assert group["converged"] == int(values["shaded"]["converged"][sl].sum())
        assert list(group["fields"]) == fields
        for name in fields:
            expected, p_total = numpy_statistics(weights, values["p_sun"][sl], values["sunlit"][name][sl],
                                                 values["shaded"][name][sl])
            assert group["p_sun"] == pytest.approx(p_total, rel=1e-12)
            stats = group["fields"][name]
            assert list(stats) == ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]
            for key, value in expected.items():
                assert stats[key] == pytest.approx(value, rel=1e-9, abs=1e-9), (g, name, key)
    residency = q._debug_turbid_state_residency_embree(scene)
    assert (residency["aggregate_download_count"], residency["sample_download_count"]) == (1, 0)


def test_sample_diagnostics(q, scene, domain):
    n = domain["sample_count"]
    values = random_values(n, seed=5)
    token = q._build_turbid_state_embree(scene, domain["domain_id"], values)
    pool = q._debug_turbid_domain_samples_embree(scene, domain["domain_id"])
    ids = [int(pool["sample_id"][7]), int(pool["sample_id"][3]), int(pool["sample_id"][7])]
    out = q._aggregate_turbid_state_embree(scene, token, ["gs"], "samples", ids)
    samples = out["samples"]
    assert list(samples) == ["sample_id", "p_sun", "gs"]
    assert samples["sample_id"].tolist() == ids
    assert np.array_equal(samples["p_sun"], values["p_sun"][[7, 3, 7]])
    assert np.array_equal(samples["gs"]["sunlit"], values["sunlit"]["gs"][[7, 3, 7]].astype(np.float32))
    assert np.array_equal(samples["gs"]["shaded"], values["shaded"]["gs"][[7, 3, 7]].astype(np.float32))
    empty = q._aggregate_turbid_state_embree(scene, token, ["gs"], "samples", [])
    assert empty["samples"]["sample_id"].shape == (0,)
    residency = q._debug_turbid_state_residency_embree(scene)
    assert residency["sample_download_count"] == 2


@pytest.mark.parametrize("fields, mode, requested, message", [
    (["gs"], "Samples", None, "Turbid diagnostics must be 'components' or 'samples'"),
    (["gs"], "components", [], "requested sample IDs require diagnostics='samples'"),
    (["gs"], "samples", None, "sample diagnostics require explicit requested sample IDs"),
    ([], "components", None, "Turbid aggregation fields cannot be empty"),
    (["gs"], "samples", [12345], "requested Turbid diagnostic sample ID is not resident"),
])
def test_aggregation_refusals(q, scene, domain, fields, mode, requested, message):
    token = q._build_turbid_state_embree(scene, domain["domain_id"], random_values(domain["sample_count"]))
    before = q._debug_turbid_state_residency_embree(scene)
    with pytest.raises(ValueError) as raised:
        q._aggregate_turbid_state_embree(scene, token, fields, mode, requested)
    assert str(raised.value) == message
    assert q._debug_turbid_state_residency_embree(scene) == before


def test_single_sample_group_and_edge_fractions(q, scene):
    life = q._build_turbid_domain_embree(scene, crown(), config(sample_budget=1))
    values = state_values(1, p_sun=0.25, sunlit={"temperature": [4.0]}, shaded={"temperature": [2.0]})
    token = q._build_turbid_state_embree(scene, life["domain_id"], values)
    stats = q._aggregate_turbid_state_embree(scene, token, ["temperature"], "components", None)["groups"][0]
    assert (stats["support"], stats["p_sun"]) == (1, 0.25)
    assert stats["fields"]["temperature"] == dict(mean=2.5, sunlit_mean=4.0, shaded_mean=2.0, second_moment=7.0,
                                                  variance=0.75)
    for p, sunlit_mean, shaded_mean in [(0.0, 0.0, 2.0), (1.0, 4.0, 0.0)]:
        values = state_values(1, p_sun=p, sunlit={"temperature": [4.0]}, shaded={"temperature": [2.0]})
        token = q._build_turbid_state_embree(scene, life["domain_id"], values)
        t = q._aggregate_turbid_state_embree(scene, token, ["temperature"], "components", None)
        got = t["groups"][0]["fields"]["temperature"]
        assert (got["sunlit_mean"], got["shaded_mean"], got["variance"]) == (sunlit_mean, shaded_mean, 0.0)


def test_weighted_reduction_matches_numpy(q, scene):
    out = q._test_turbid_weighted_reduction_embree(scene, [1, 3], (1, 1))
    assert out == dict(mean=2.0, sunlit_mean=2.0, shaded_mean=2.0, second_moment=5.0, variance=1.0, backend="embree",
                       workflow="turbid_state_weighted_reduction_test",
                       executor="embree.cpp.turbid_state_weighted_test", native=True)
    rng = np.random.default_rng(2)
    v = rng.normal(3.0, 2.0, 200).astype(np.float32)
    w = rng.uniform(0.1, 2.0, 200).astype(np.float32)
    out = q._test_turbid_weighted_reduction_embree(scene, v.tolist(), w.tolist())
    wn = w.astype(np.float64) / w.astype(np.float64).sum()
    mean = np.sum(wn * v)
    assert out["mean"] == pytest.approx(mean, rel=1e-12)
    assert out["second_moment"] == pytest.approx(np.sum(wn * v.astype(np.float64) ** 2), rel=1e-12)
    assert out["variance"] == pytest.approx(np.sum(wn * (v - mean) ** 2), rel=1e-9)
    for values, weights, message in [([1.0], [0.0], "weighted Turbid reduction input must be finite and positive"),
                                     ([], [], "weighted Turbid reduction requires equally-sized values/weights"),
                                     ([1.0, 2.0], [1.0], "weighted Turbid reduction requires equally-sized values/weights")]:
        with pytest.raises(ValueError, match="^" + message + "$"):
            q._test_turbid_weighted_reduction_embree(scene, values, weights)
    with pytest.raises(TypeError):
        q._test_turbid_weighted_reduction_embree(scene, "ab", [1.0, 1.0])


def test_state_functions_take_positional_arguments_only(q, scene, domain):
    with pytest.raises(TypeError):
        q._build_turbid_state_embree(scene, domain_id=domain["domain_id"], values={})
    with pytest.raises(TypeError):
        q._build_turbid_state_embree(scene, -1, {})
    with pytest.raises(TypeError):
        q._build_turbid_state_embree(scene, 3.0, {})
    with pytest.raises(ValueError, match="Stale TurbidDomain"):
        q._build_turbid_state_embree(scene, 0, {})
