"""Turbid domain functions that need no sampler: the budget limit, the identifier
exhaustion self-test, the sampling preflight and the queries of a scene's
committed domain table."""
import collections

import pytest

STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."


def config(**changes):
    c = dict(quality="standard", sample_budget=0, seed=1, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    c.update(changes)
    return c


def without(key):
    c = config()
    del c[key]
    return c


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def test_budget_limit_and_identifier_exhaustion(q):
    assert q.TURBID_MAX_SAMPLE_BUDGET == 4194303 and type(q.TURBID_MAX_SAMPLE_BUDGET) is int
    report = q._test_turbid_domain_id_exhaustion()
    assert list(report.items()) == [("last_id", 18446744073709551614), ("first_exhausted", True),
                                    ("second_exhausted", True), ("reused", False)]
    # A self-test on its own counter: running it again gives the same report.
    assert q._test_turbid_domain_id_exhaustion() == report


@pytest.mark.parametrize("changes", [
    dict(sample_budget=4194303), dict(sample_budget=1), dict(quality="high"), dict(quality="preview"),
    dict(orientation_theta_bins=1, orientation_phi_bins=2147483647), dict(seed=2**64 - 1),
])
def test_preflight_accepts_valid_configurations(q, scene, changes):
    assert q._preflight_turbid_sampling_embree(scene, config(**changes)) == 4194303
    assert q._preflight_turbid_sampling_embree(scene=scene, config=config(**changes)) == 4194303


@pytest.mark.parametrize("cfg, error, message", [
    (config(sample_budget=4194304), OverflowError,
     "Turbid accepted sample budget exceeds the native candidate/index limit"),
    (config(quality="High"), ValueError, "unknown Turbid sampling quality: High"),
    (config(quality="medium", sample_budget=2**40), RuntimeError, None),  # budget read before the name is mapped
    (config(orientation_theta_bins=2, orientation_phi_bins=1073741824), ValueError,
     "Turbid orientation exceeds native device indexing"),
    (config(orientation_theta_bins=65536, orientation_phi_bins=32768), ValueError,
     "Turbid orientation exceeds native device indexing"),
    (config(orientation_phi_bins=0), ValueError, "Turbid orientation dimensions must be positive"),
    (config(max_samples_per_leaf_cell=0), ValueError, "Turbid maximum samples per leaf cell must be positive"),
    (without("max_samples_per_leaf_cell"), KeyError, "max_samples_per_leaf_cell"),
    (without("quality"), KeyError, "quality"),
    (config(sample_budget=1.0), RuntimeError, None),
    (config(sample_budget=-1), RuntimeError, None),
    (config(seed=2**64), RuntimeError, None),
    (config(orientation_phi_bins=2**32), RuntimeError, None),
])
def test_preflight_refuses_invalid_configurations(q, scene, cfg, error, message):
    with pytest.raises(error) as raised:
        q._preflight_turbid_sampling_embree(scene, cfg)
    assert type(raised.value) is error
    if message is not None:
        text = raised.value.args[0] if error is KeyError else str(raised.value)
        assert text == message


def test_preflight_argument_types(q, scene):
    class SubDict(dict):
        pass

    assert q._preflight_turbid_sampling_embree(scene, SubDict(config())) == 4194303
    for bad in [collections.OrderedDict(config()).items(), None, [("quality", "high")]]:
        with pytest.raises(TypeError):
            q._preflight_turbid_sampling_embree(scene, bad)
    with pytest.raises(TypeError):
        q._preflight_turbid_sampling_embree(None, config())


def test_new_scene_has_empty_relations_and_no_domains(q, scene):
    assert q._debug_turbid_scene_relations_embree(scene) == {
        "relation_revision": 1, "owners": [], "parts": [], "overlaps": []}
    assert list(q._debug_turbid_scene_relations_embree(scene)) == ["relation_revision", "owners", "parts", "overlaps"]
    for query in (q._turbid_domain_revisions_embree, q._debug_turbid_domain_samples_embree):
        for domain_id in (0, 1, 2**64 - 1):
            with pytest.raises(ValueError, match="^" + STALE.replace(".", r"\.") + "$"):
                query(scene, domain_id)


def test_positional_queries_refuse_keywords_and_non_integer_ids(q, scene):
    for query in (q._turbid_domain_revisions_embree, q._debug_turbid_domain_samples_embree):
        with pytest.raises(TypeError):
            query(scene, domain_id=1)
        for bad in (1.0, -1, 2**64, "1"):
            with pytest.raises(TypeError):
                query(scene, bad)
    with pytest.raises(TypeError):
        q._debug_turbid_scene_relations_embree(scene=scene)
