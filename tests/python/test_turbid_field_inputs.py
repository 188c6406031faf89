"""Turbid field functions of the CPU backend: argument checks that come before
any resident state is read, with their exact messages, and the reports of a
scene without fields."""
import numpy as np
import pytest

STALE_STATE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."
STALE_FIELD = "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed."
COUNTERS = ["allocation_count", "upload_count", "free_count", "generation_count", "commit_count",
            "device_assembly_count", "device_lookup_count"]


def state_token(stage="static_physiology", **changes):
    t = dict(state_id=7, domain_id=3, stage=stage, workflow_revision=1, domain_revision=1, geometry_revision=1,
             transport_revision=1, property_revision=1, illumination_revision=1, microclimate_revision=1,
             sampling_revision=1, state_revision=1)
    t.update(changes)
    return t


def field_token(**changes):
    t = dict(state_token(), field_id=5, field_revision=1)
    t.update(changes)
    return t


CHANNELS = dict(source="temperature", direct="apar", diffuse="an")


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def raises(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    text = raised.value.args[0] if error is KeyError else str(raised.value)
    assert text == message


def test_scene_without_fields_reports_nothing(q, scene):
    report = q._debug_turbid_field_residency_embree(scene)
    assert list(report) == ["fields"] + COUNTERS
    assert report["fields"] == [] and all(report[k] == 0 for k in COUNTERS)
    raises(ValueError, STALE_FIELD, lambda: q._debug_turbid_field_embree(scene, field_token()))
    raises(ValueError, STALE_FIELD, lambda: q._debug_turbid_field_embree(scene, field_token(field_revision=0)))


@pytest.mark.parametrize("channels, budget, error, message", [
    (dict(source="temperature", direct="apar"), 1 << 20, ValueError, "Turbid field channels are missing diffuse"),
    (dict(source="nonsense", direct="apar"), 1 << 20, ValueError, "Turbid field channels are missing diffuse"),
    (dict(CHANNELS, source="Temperature"), 1 << 20, ValueError, "unknown Turbid state field: Temperature"),
    (dict(CHANNELS, diffuse="heat"), 1 << 20, ValueError, "unknown Turbid state field: heat"),
    (CHANNELS, 0, ValueError, "Turbid field memory budget must be positive"),
    (dict(source="temperature", direct="temperature", diffuse="temperature"), 1 << 20, ValueError, STALE_STATE),
])
def test_field_build_arguments(q, scene, channels, budget, error, message):
    raises(error, message, lambda: q._build_turbid_field_embree(scene, state_token(), channels, budget))
    assert q._debug_turbid_field_residency_embree(scene)["commit_count"] == 0


@pytest.mark.parametrize("call", [
    lambda q, s: q._build_turbid_field_embree(s, state_token(), CHANNELS, -1),
    lambda q, s: q._build_turbid_field_embree(s, state_token(), CHANNELS, 1.0e6),
    lambda q, s: q._build_turbid_field_embree(s, state_token(), CHANNELS, 2 ** 64),
    lambda q, s: q._build_turbid_field_embree(s, list(state_token().items()), CHANNELS, 1),
    lambda q, s: q._debug_turbid_field_embree(s, token=field_token()),
    lambda q, s: q._build_turbid_thermal_source_embree(s, state_token(), [1.0], [1.0], -5),
    lambda q, s: q._debug_turbid_field_residency_embree(),
])
def test_signature_mismatches_are_type_errors(q, scene, call):
    with pytest.raises(TypeError):
        call(q, scene)


WL = np.array([8000.0, 10000.0], np.float32)


@pytest.mark.parametrize("token, wavelengths, emissivity, message", [
    (state_token("radiation"), WL, [0.9], "Turbid thermal source requires a temperature-bearing static physiology "
                                          "or energy_balance state token"),
    (state_token("generic"), WL, [0.9], "Turbid thermal source requires a temperature-bearing static physiology "
                                        "or energy_balance state token"),
    (state_token(), [700.0, 700.0], [0.9], "thermal wavelengths must be strictly increasing"),
    (state_token(), [700.0, -1.0], [0.9], "thermal wavelengths contains a value outside its domain"),
    (state_token(), [np.nan], [0.9], "thermal wavelengths contains a value outside its domain"),
    (state_token(), [], [0.9], "thermal wavelengths must be a non-empty one-dimensional array"),
    (state_token(), [[700.0]], [0.9], "thermal wavelengths must be a non-empty one-dimensional array"),
    (state_token(), WL, 0.9, "thermal emissivity must be a non-empty one-dimensional array"),
    (state_token(), WL, [0.0], "thermal emissivity contains a value outside its domain"),
    (state_token(), WL, [1.0000001], "thermal emissivity contains a value outside its domain"),
    (state_token(), [10.0], [0.9], "thermal wavelengths are in nanometres; got 10 (below 200 nm)"),
    (state_token(), [8000.0, 9000.0, 10000.0], [0.9, 0.8],
     "thermal emissivity must be scalar or match wavelength count"),
    (state_token(), WL, [1.0], STALE_STATE),            # valid inputs: the state is not resident
    (state_token("energy_balance"), WL, [0.9, 0.5], STALE_STATE),
])
def test_thermal_source_arguments(q, scene, token, wavelengths, emissivity, message):
    raises(ValueError, message,
           lambda: q._build_turbid_thermal_source_embree(scene, token, wavelengths, emissivity, 1 << 20))


EM = np.array([680.0, 740.0], np.float32)
EX = np.array([450.0, 550.0, 650.0], np.float32)
M = np.full((2, 3), 0.1, np.float32)


@pytest.mark.parametrize("token, emission, excitation, forward, backward, message", [
    (state_token("energy_balance"), EM, EX, M, M, "Turbid SIF source requires a static physiology state token"),
    (state_token("radiation"), EM, EX, M, M, "Turbid SIF source requires a static physiology state token"),
    (state_token(), [740.0, 680.0], EX, M, M, "SIF emission wavelengths must be strictly increasing"),
    (state_token(), EM, [450.0, 0.0, 650.0], M, M, "SIF excitation wavelengths contains a value outside its domain"),
    (state_token(), EM, EX, M.T, M, "SIF matrices must have shape [emission, excitation]"),
    (state_token(), EM, EX, M, M[:, :2], "SIF matrices must have shape [emission, excitation]"),
    (state_token(), EM, EX, M.ravel(), M, "SIF matrices must have shape [emission, excitation]"),
    (state_token(), EM, EX, M, np.where(np.eye(2, 3) > 0, -0.001, M), "SIF matrices must be finite and non-negative"),
    (state_token(), EM, EX, np.where(np.eye(2, 3) > 0, np.nan, M), M, "SIF matrices must be finite and non-negative"),
    (state_token(), EM, EX, np.zeros((2, 3)), M, STALE_STATE),  # zero entries are accepted
])
def test_sif_source_arguments(q, scene, token, emission, excitation, forward, backward, message):
    raises(ValueError, message,
           lambda: q._build_turbid_sif_source_embree(scene, token, emission, excitation, forward, backward, 1 << 20))


P = np.array([[0.5, 0.5, 0.5], [0.2, 0.2, 0.2]], np.float32)
N = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]], np.float32)
IDS = np.array([1, 2], np.uint64)


@pytest.mark.parametrize("positions, normals, kind, selector, error, message", [
    (P[:, :2], N, "source", {}, ValueError, "Turbid field lookup positions/normals must be matching [N,3] arrays"),
    (P, N[:1], "source", {}, ValueError, "Turbid field lookup positions/normals must be matching [N,3] arrays"),
    (P.ravel(), N, "source", {}, ValueError, "Turbid field lookup positions/normals must be matching [N,3] arrays"),
    (np.where(P == 0.2, np.nan, P), N, "source", {}, ValueError,
     "Turbid field lookup position/normal must be finite"),
    (P, np.where(N == 1.0, np.inf, N), "source", {}, ValueError, "Turbid field lookup position/normal must be finite"),
    (P, np.zeros_like(N), "source", {}, ValueError, "Turbid field lookup normal must be non-zero"),
    (P, N, "Direct", {}, ValueError, "unknown Turbid field source kind: Direct"),
    (P, N, "source", dict(owner_ids=IDS), ValueError,
     "Turbid field lookup selector requires owner, medium, and resolved alias arrays"),
    (P, N, "source", dict(owner_ids=IDS, medium_ids=IDS, resolved_alias_medium_ids=IDS[:1]), ValueError,
     "Turbid field lookup selector arrays must match query count"),
    (P, N, "source", dict(owner_ids=IDS[None, :], medium_ids=IDS, resolved_alias_medium_ids=IDS), ValueError,
     "Turbid field lookup selector arrays must match query count"),
    (P, N, "source", dict(owner_ids="ab", medium_ids=IDS, resolved_alias_medium_ids=IDS), ValueError,
     "Turbid field lookup selector arrays must match query count"),
    (P, N, "source", {}, ValueError, STALE_FIELD),
    (P, N, "direct", dict(owner_ids=IDS, medium_ids=[3.0, 4.0], resolved_alias_medium_ids=[-1, -1]), ValueError,
     STALE_FIELD),
])
def test_lookup_arguments(q, scene, positions, normals, kind, selector, error, message):
    raises(error, message,
           lambda: q._lookup_turbid_field_embree(scene, field_token(), positions, normals, kind, **selector))


def test_lookup_token_keys_are_required(q, scene):
    token = field_token()
    del token["field_revision"]
    raises(KeyError, "field_revision", lambda: q._lookup_turbid_field_embree(scene, token, P, N, "source"))


def test_empty_lookup_never_resolves_its_token(q, scene):
    token = field_token()
    r = q._lookup_turbid_field_embree(manager=scene, token=token, positions=np.zeros((0, 3)),
                                      normals=np.zeros((0, 3)), kind="diffuse")
    assert list(r) == ["field_token", "values", "matched_depth", "fallback_depth", "backend", "workflow",
                       "executor", "native"]
    assert r["field_token"] is token
    assert r["values"].dtype == np.float32 and r["values"].shape == (0,)
    assert r["matched_depth"].dtype == np.uint32 and r["fallback_depth"].dtype == np.uint32
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == \
        ("embree", "turbid_field_lookup", "embree.cpp.turbid_field_lookup", True)
