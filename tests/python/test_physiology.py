"""Leaf physiology solve and static photosynthesis process on the CPU backend."""
import numpy as np
import pytest

from process_requests import physiology_request, static_request

SIGMA = 5.6703744e-8


def rd_at(rd25, t):
    return rd25 * np.exp(46390.0 * (t - 298.15) / (2478.819 * t))


@pytest.fixture(scope="module")
def scene(q):
    return q.EmbreeSceneManager()


def solve(q, scene, request):
    out = q.solve_physiology_cpu(scene, request)
    assert out["_execution"] == {"backend": "embree", "workflow": "physiology_solver",
                                 "executor": "embree.cpu.physiology_solver", "native": True}
    return out["payload"]


@pytest.mark.parametrize("dynamic, keys", [
    (False, ["an", "gs", "ci", "phi_f", "converged"]),
    (True, ["an", "gs", "ci", "phi_f", "converged", "temperature", "net_radiation", "sensible_heat", "latent_heat"]),
])
def test_payload_keys_dtypes_and_shapes(q, scene, dynamic, keys):
    p = solve(q, scene, physiology_request(n=5, bands=3, dynamic=dynamic))
    assert list(p) == keys
    for k in keys:
        assert p[k].shape == (5,)
        assert p[k].dtype == (np.uint8 if k == "converged" else np.float32)
    assert set(np.unique(p["converged"])) <= {0, 1}


@pytest.mark.parametrize("flag", [False, None])
def test_dynamic_keys_are_not_read_without_the_energy_balance(q, scene, flag):
    r = physiology_request(dynamic=True)
    r["dynamic_energy_balance"] = flag
    r["absorbed_shortwave"] = "not an array"
    del r["stomata_sides"]
    assert list(solve(q, scene, r)) == ["an", "gs", "ci", "phi_f", "converged"]


@pytest.mark.parametrize("t", [283.15, 298.15, 308.15])
def test_darkness_gives_minus_dark_respiration_and_minimum_conductance(q, scene, t):
    r = physiology_request(n=2)
    r["apar"][:] = 0.0
    r["temperature"][:] = t
    p = solve(q, scene, r)
    np.testing.assert_allclose(p["an"], -rd_at(1.0, t), rtol=1e-5)
    np.testing.assert_array_equal(p["gs"], r["ball_berry_intercept"])
    np.testing.assert_array_equal(p["ci"], r["co2"])
    np.testing.assert_allclose(p["phi_f"], 0.5 / 0.03 * 0.01, rtol=1e-6)
    assert p["converged"].tolist() == [1, 1]


def test_light_response_rises_until_rubisco_limits_it(q, scene):
    levels = np.array([0, 50, 100, 200, 2000, 4000], np.float32)
    r = physiology_request(n=len(levels), bands=1)
    r["apar"] = levels[:, None]
    p = solve(q, scene, r)
    assert np.all(np.diff(p["an"][:4]) > 0)  # electron-transport limited
    assert p["an"][4] == p["an"][5]  # carboxylation limited: light no longer matters
    assert np.all((p["ci"] >= 10.0) & (p["ci"] <= 400.0))


def test_apar_is_summed_over_bands_and_vpd_has_no_effect(q, scene):
    one = physiology_request(n=2, bands=1)
    one["apar"][:] = 600.0
    split = physiology_request(n=2, bands=3)
    split["apar"][:] = 200.0
    split["vpd"][:] = 3.0
    a, b = solve(q, scene, one), solve(q, scene, split)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])


def test_quantum_yield_zero_gives_no_fluorescence(q, scene):
    r = physiology_request()
    r["quantum_yield"][:] = 0.0
    p = solve(q, scene, r)
    assert not p["phi_f"].any() and (p["an"] > 0).all()


def test_single_ci_iteration_reports_no_convergence_for_a_tight_tolerance(q, scene):
    r = physiology_request()
    r["max_iterations"], r["tolerance"] = 1, 1e-6
    assert not solve(q, scene, r)["converged"].any()


def test_dynamic_mode_solves_a_balanced_leaf_temperature(q, scene):
    r = physiology_request(n=3, dynamic=True)
    r["absorbed_shortwave"] = np.array([100.0, 400.0, 800.0], np.float32)
    p = solve(q, scene, r)
    assert p["converged"].all()
    assert np.all(np.diff(p["temperature"]) > 0)  # more sunlight, warmer leaf
    residual = p["net_radiation"] - p["sensible_heat"] - p["latent_heat"]
    np.testing.assert_allclose(residual, 0.0, atol=0.5)
    emitted = r["absorbed_shortwave"] + r["absorbed_longwave"] - p["net_radiation"]
    np.testing.assert_allclose(emitted, 0.97 * 2 * SIGMA * p["temperature"].astype(np.float64) ** 4, rtol=1e-4)


def test_newton_steps_stay_inside_their_limits(q, scene):
    r = physiology_request(n=3, dynamic=True)
    r["temperature"] = np.array([150.0, 280.0, 400.0], np.float32)
    r["absorbed_shortwave"][:] = 5000.0
    r["max_iterations"] = 1
    t = solve(q, scene, r)["temperature"]
    # One step of at most 10 K, and the result kept inside [200, 350] K.
    assert t.tolist() == [200.0, 290.0, 350.0]


def test_inputs_are_cast_and_payloads_are_copies(q, scene):
    r = physiology_request(n=4, bands=2)
    r64 = {k: (np.asfortranarray(np.asarray(v, np.float64)) if isinstance(v, np.ndarray) else v) for k, v in r.items()}
    a, b = solve(q, scene, r), solve(q, scene, r64)
    np.testing.assert_array_equal(a["an"], b["an"])
    a["an"][:] = 7.0
    assert not np.any(solve(q, scene, r)["an"] == 7.0)
    assert r["apar"][0, 0] == 150.0


def static_payload(q, scene, request):
    out = q.execute_photosynthesis_process_static_cpu(scene, request)
    assert out["_execution"]["executor"] == "embree.cpu.photosynthesis_process_static"
    assert out["_execution"]["workflow"] == "photosynthesis_process_static"
    return out["payload"]


def photons(wavelength_nm, watts):
    return watts * wavelength_nm * 1e-9 / 0.11962656 * 1e6


def test_static_payload_keys_in_order(q, scene):
    p = static_payload(q, scene, static_request())
    assert list(p) == ["temperature", "an", "gs", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                       "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "active_mask",
                       "converged"]
    assert p["active_mask"].dtype == np.uint8 and p["converged"].dtype == np.uint8
    assert all(v.shape == (4,) for v in p.values())


def test_static_apar_counts_only_bands_from_400_to_700_nm(q, scene):
    r = static_request(n=1, bands=4, materials=1)
    r["wavelengths"] = np.array([399.9, 400.0, 700.0, 700.1], np.float32)
    r["absorbed_top"][:] = [[10.0, 20.0, 30.0, 40.0]]
    r["absorbed_bottom"][:] = 1.0
    r["absorbed_direct"][:] = [[5.0, 6.0, 7.0, 8.0]]
    r["sunlit_fraction"][:] = 0.25
    p = static_payload(q, scene, r)
    total = photons(400.0, 21.0) + photons(700.0, 31.0)
    direct = photons(400.0, 6.0) + photons(700.0, 7.0)
    np.testing.assert_allclose(p["apar"], total, rtol=1e-5)
    np.testing.assert_allclose(p["apar_shaded"], total - 0.25 * direct, rtol=1e-5)
    np.testing.assert_allclose(p["apar_sunlit"], direct + total - 0.25 * direct, rtol=1e-5)


def test_static_sunlit_and_shaded_leaves_are_the_physiology_solve(q, scene):
    r = static_request(n=3, bands=2, materials=1)
    r["sunlit_fraction"] = np.array([1.0, 0.0, 0.3], np.float32)
    p = static_payload(q, scene, r)
    phys = physiology_request(n=2, bands=1)
    phys["apar"] = np.array([[p["apar_sunlit"][2]], [p["apar_shaded"][2]]], np.float32)
    phys["temperature"] = np.array([300.0, 297.0], np.float32)
    leaves = solve(q, scene, phys)
    assert p["an_sunlit"][2] == leaves["an"][0] and p["an_shaded"][2] == leaves["an"][1]
    np.testing.assert_allclose(p["an"][2], 0.3 * leaves["an"][0] + 0.7 * leaves["an"][1], rtol=1e-6)
    np.testing.assert_allclose(p["gs"][2], 0.3 * leaves["gs"][0] + 0.7 * leaves["gs"][1], rtol=1e-6)
    assert p["an"][0] == p["an_sunlit"][0] and p["an"][1] == p["an_shaded"][1]
    np.testing.assert_allclose(p["temperature"], [300.0, 297.0, 0.3 * 300.0 + 0.7 * 297.0], rtol=1e-6)


@pytest.mark.parametrize("deactivate", ["material_id", "inactive_material"])
def test_static_inactive_elements_report_only_their_temperatures(q, scene, deactivate):
    r = static_request(n=2, materials=2)
    if deactivate == "material_id":
        r["material_ids"] = np.array([0, -1], np.int32)
    else:
        r["material_active"] = np.array([1, 0], np.uint8)
    p = static_payload(q, scene, r)
    for k in ["an", "gs", "phi_f", "apar", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded", "active_mask",
              "converged"]:
        assert p[k][1] == 0, k
    assert p["temperature"][1] == np.float32(0.5 * 300.0 + 0.5 * 297.0)
    assert p["temperature_sunlit"][1] == 300.0 and p["sunlit_fraction"][1] == 0.5
    assert p["active_mask"][0] == 1 and p["an"][0] != 0


def test_static_non_fluorescent_material_has_no_yield(q, scene):
    r = static_request(n=2, materials=2)
    r["material_fluorescent"] = np.array([1, 0], np.uint8)
    p = static_payload(q, scene, r)
    assert p["phi_f"][0] > 0 and p["phi_f"][1] == 0 and p["an"][1] > 0


def test_static_direct_above_total_leaves_no_shade(q, scene):
    r = static_request(n=1, bands=1, materials=1)
    r["absorbed_top"][:], r["absorbed_bottom"][:], r["absorbed_direct"][:] = 1.0, 0.0, 10.0
    r["sunlit_fraction"][:] = 1.0
    p = static_payload(q, scene, r)
    assert p["apar_shaded"][0] == 0.0
    assert p["apar_sunlit"][0] == pytest.approx(photons(r["wavelengths"][0], 10.0), rel=1e-5)
