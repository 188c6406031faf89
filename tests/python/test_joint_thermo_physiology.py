"""Joint thermo-physiology solve on the CPU backend: request validation with its
exact messages, exact integer conversion of the id and code arrays, and solves
over mesh and terrain elements of a small scene."""
import copy

import numpy as np
import pytest

from optical_scenes import make_scene

SIGMA = 5.6703744e-8
FLOAT_KEYS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded", "sunlit_fraction",
              "emissivity", "sidedness", "sensible_derivative", "latent_coefficient", "ground_heat",
              "absorbed_shortwave", "absorbed_shortwave_sunlit", "absorbed_shortwave_shaded", "apar", "apar_sunlit",
              "apar_shaded", "leaf_width", "stomata_sides", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
              "ball_berry_intercept", "quantum_yield"]


def joint_request(n=2, **overrides):
    """`n` dynamic coefficient-balance mesh elements on primitives 0 .. n-1."""
    r = dict(stable_ids=np.arange(1, n + 1, dtype=np.uint64), representation_codes=np.zeros(n, np.uint8),
             mode_codes=np.ones(n, np.uint8), local_indices=np.arange(n, dtype=np.uint32),
             farquhar_indices=np.full(n, 0xFFFFFFFF, np.uint32), areas=np.ones(n, np.float32),
             dynamic=np.ones(n, np.uint8), domain_ids=np.zeros(n, np.uint64), owner_ids=np.zeros(n, np.uint64),
             transport_medium_ids=np.full(n, -1, np.int32), transport_instance_ids=np.full(n, -1, np.int32),
             terrain_primitive_indices=np.zeros(0, np.uint32))
    for k in FLOAT_KEYS:
        r[k] = np.zeros(n, np.float32)
    r.update(initial_temperature=np.full(n, 295.0, np.float32), initial_temperature_sunlit=np.full(n, 295.0, np.float32),
             initial_temperature_shaded=np.full(n, 295.0, np.float32), sunlit_fraction=np.full(n, 0.5, np.float32),
             emissivity=np.full(n, 0.95, np.float32), sidedness=np.full(n, 2.0, np.float32),
             leaf_width=np.full(n, 0.05, np.float32), stomata_sides=np.ones(n, np.float32),
             absorbed_shortwave_sunlit=np.full(n, 300.0, np.float32),
             absorbed_shortwave_shaded=np.full(n, 100.0, np.float32))
    r.update(max_iterations=40, convergence_tolerance=0.01, energy_tolerance=1.0, physiology_tolerance=0.01,
             damping=1.0, microclimate=dict(air_temperature=293.0, co2=400.0, relative_humidity=0.5,
                                            pressure=101.325, wind_speed=1.0),
             vapor_pressure=1500.0, sky_lw_radiance=100.0, rays_per_element=16, max_depth=2)
    r.update(overrides)
    return r


@pytest.fixture
def ground(q):
    """Two ground triangles (primitives 0 and 1) under a uniform longwave sky."""
    return make_scene(q, tile=None)


def execute(q, scene, request):
    return q._execute_joint_thermo_physiology_embree(scene, request)


def with_element(r, key, i, value):
    r = copy.deepcopy(r)
    r[key] = np.array(r[key]).copy()
    r[key][i] = value
    return r


VALIDATION = [
    (dict(stable_ids=np.zeros(0, np.uint64), areas=np.ones(7, np.float32)), "joint elements must be a non-empty buffer"),
    (dict(max_iterations=0), "max_iterations must be positive"),
    (dict(convergence_tolerance=0.0), "convergence_tolerance must be finite and positive"),
    (dict(energy_tolerance=float("inf")), "energy_tolerance must be finite and positive"),
    (dict(physiology_tolerance=float("nan")), "physiology_tolerance must be finite and positive"),
    (dict(damping=0.0), r"damping must be in \(0, 1\]"),
    (dict(damping=1.0000001), r"damping must be in \(0, 1\]"),
    (dict(stable_ids=np.array([3, 3], np.uint64)), "joint element stable_id must be unique"),
    (dict(stable_ids=np.array([0, 3], np.uint64)), "joint element stable_id must be non-zero"),
    (dict(areas=np.array([1.0, 0.0], np.float32)), "joint element area must be finite and positive"),
    (dict(farquhar_indices=np.array([0, 0xFFFFFFFF], np.uint32)), "non-farquhar element cannot reference a model row"),
    (dict(mode_codes=np.array([3, 1], np.uint8)), "farquhar element requires a model row"),
    (dict(mode_codes=np.array([0, 1], np.uint8)), "prescribed temperature element cannot be dynamic"),
    (dict(dynamic=np.array([1, 0], np.uint8)), "non-prescribed element must be dynamic"),
    (dict(rays_per_element=0), "joint transport controls must be positive"),
    (dict(sky_lw_radiance=float("nan")), "joint microclimate and transport scalars must be finite"),
    (dict(microclimate=dict(air_temperature=293.0, co2=0.0, relative_humidity=0.5, pressure=101.325, wind_speed=1.0)),
     "joint microclimate scalars are outside their domain"),
    (dict(sky_lw_radiance=3e38), "joint microclimate scalars are outside their domain"),
    (dict(emissivity=np.array([0.9, 0.0], np.float32)), "joint physical coefficients are outside their domain"),
    (dict(initial_temperature=np.float32([295.0, 1e38])), r"joint initial temperatures must lie within \(0, 10000\] K"),
    (dict(apar=np.float32([1e30, 0.0])), r"joint absorbed radiation must lie within \[0, 1e12\]"),
    (dict(rd25=np.float32([0.0, -1e38])), "joint leaf rates and exchange coefficients cannot be negative"),
    (dict(quantum_yield=np.array([0.0, np.nan], np.float32)), "joint physical arrays must be finite"),
    (dict(areas=np.ones((2, 1), np.float32)), "areas must be a contiguous one-dimensional array"),
    (dict(apar=np.ones(3, np.float32)), "apar must be a contiguous one-dimensional array"),
]


@pytest.mark.parametrize("overrides, message", VALIDATION)
def test_validation_reports_the_first_broken_rule(q, ground, overrides, message):
    with pytest.raises(ValueError, match=f"^{message}"):
        execute(q, ground, joint_request(**overrides))


def test_accepted_edge_values(q, ground):
    r = joint_request(damping=1.0, microclimate=dict(air_temperature=293.0, co2=400.0, relative_humidity=1.0,
                                                     pressure=101.325, wind_speed=0.0))
    r["sunlit_fraction"] = np.zeros(2, np.float32)
    assert execute(q, ground, r)["converged"]


@pytest.mark.parametrize("key, value", [
    ("representation_codes", 256), ("mode_codes", -1), ("local_indices", 1.5), ("stable_ids", -1),
    ("transport_medium_ids", 2**31), ("domain_ids", 2**64), ("dynamic", 0.5), ("farquhar_indices", -2),
])
def test_integer_arrays_refuse_values_that_do_not_convert_exactly(q, ground, key, value):
    r = joint_request()
    r[key] = [value, 0] if key != "stable_ids" else [value, 1]
    with pytest.raises(ValueError, match=f"^{key} must be a contiguous one-dimensional array"):
        execute(q, ground, r)


def test_minus_one_farquhar_index_means_none(q, ground):
    r = joint_request(farquhar_indices=[-1, -1])
    assert execute(q, ground, r)["converged"]


@pytest.mark.parametrize("missing", ["vapor_pressure", "air_temperature"])
def test_keys_live_at_their_own_level(q, ground, missing):
    r = joint_request()
    if missing == "vapor_pressure":
        r["microclimate"]["vapor_pressure"] = r.pop("vapor_pressure")
    else:
        r["air_temperature"] = r["microclimate"].pop("air_temperature")
    with pytest.raises(KeyError):
        execute(q, ground, r)


def test_unbuilt_scene_is_refused(q):
    with pytest.raises(RuntimeError, match="requires a built scene"):
        execute(q, q.EmbreeSceneManager(), joint_request())


def test_outside_indices_are_refused(q, ground):
    with pytest.raises(ValueError, match="joint Mesh primitive index is outside the scene"):
        execute(q, ground, joint_request(local_indices=np.array([0, 2], np.uint32)))
    r = joint_request(representation_codes=np.array([0, 2], np.uint8), terrain_primitive_indices=[5])
    with pytest.raises(ValueError, match="joint terrain primitive index is outside the scene"):
        execute(q, ground, r)


def test_radiation_only_balance_matches_an_independent_solve(q, ground):
    """No convection, latent or ground heat: each two-sided branch balances S + L = 2 eps sigma T^4."""
    out = execute(q, ground, joint_request())
    assert out["converged"] and out["backend"] == "embree"
    assert out["executor"] == "embree.cpp.joint_thermo_physiology"
    eps = 0.95
    for key, shortwave in (("temperature_sunlit", 300.0), ("temperature_shaded", 100.0)):
        expected = ((shortwave + out["absorbed_longwave"]) / (2.0 * eps * SIGMA)) ** 0.25
        np.testing.assert_allclose(out[key], expected, atol=0.05)
    # A lone square under a uniform sky of radiance L receives pi L on each face.
    np.testing.assert_allclose(out["absorbed_longwave"], eps * 2.0 * np.pi * 100.0, rtol=0.02)
    assert out["mesh"] == {"absorbed_longwave_mean": pytest.approx(float(np.mean(out["absorbed_longwave"])))}
    assert out["turbid"] == {"absorbed_longwave_mean": 0.0}
    for k in ("temperature", "an", "gs", "latent_heat_shaded"):
        assert out[k].dtype == np.float32 and out[k].shape == (2,)


def test_all_prescribed_converges_in_one_iteration(q, ground):
    r = joint_request(mode_codes=np.zeros(2, np.uint8), dynamic=np.zeros(2, np.uint8))
    out = execute(q, ground, r)
    assert out["converged"] and out["iterations"] == 1
    assert out["max_temperature_change"] == 0.0
    np.testing.assert_array_equal(out["temperature"], [295.0, 295.0])
    np.testing.assert_array_equal(out["net_radiation"], [0.0, 0.0])


def test_converged_solve_is_applied_to_the_scene(q, ground):
    r = joint_request(representation_codes=np.array([0, 2], np.uint8), terrain_primitive_indices=[1])
    out = execute(q, ground, r)
    assert out["converged"]
    temps = np.asarray(ground.get_primitive_temperatures())
    mixed = ((0.5 * out["temperature_sunlit"][0] ** 4 + 0.5 * out["temperature_shaded"][0] ** 4)) ** 0.25
    np.testing.assert_allclose(temps, [mixed, out["temperature"][1]], rtol=1e-5)
    np.testing.assert_allclose(ground.get_primitive_emissivities(), [0.95, 0.95])


def test_non_converged_solve_leaves_the_scene_unchanged(q, ground):
    ground.set_primitive_temperatures(np.float32([280.0, 281.0]))
    out = execute(q, ground, joint_request(max_iterations=1, damping=0.1))
    assert not out["converged"] and out["iterations"] == 1
    np.testing.assert_array_equal(ground.get_primitive_temperatures(), [280.0, 281.0])
    assert len(ground.get_primitive_emissivities()) == 0


def test_an_overflowing_balance_raises_and_leaves_the_scene_unchanged(q, ground):
    """A sensible-heat coefficient of 3e38 (no upper bound) overflows the balance:
    the solve reports the non-finite value instead of returning it, and applies nothing."""
    r = joint_request(sky_lw_radiance=1e12, max_iterations=3, sensible_derivative=np.float32([3e38, 3e38]))
    with pytest.raises(RuntimeError, match="produced a non-finite value in sensible_heat"):
        execute(q, ground, r)
    assert len(ground.get_primitive_temperatures()) == 0


def test_iteration_budget_near_the_signed_limit_runs(q, ground):
    out = execute(q, ground, joint_request(max_iterations=2**31 - 1))
    assert out["converged"] and out["iterations"] < 40
