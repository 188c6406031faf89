"""Energy-balance and dynamic photosynthesis processes on the CPU: radiative-temperature coupling
over the scene's primitives, the scene state they leave behind and the state they restore on failure."""
import numpy as np
import pytest

from process_requests import NO_NORMALS, box_scene, dynamic_request, energy_balance_request, plane_scene, quad

SIGMA = 5.6703744e-8


def es(t):
    return 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))


def run_eb(q, scene, request):
    out = q.execute_energy_balance_process_cpu(scene, request)
    assert out["_execution"] == {"backend": "embree", "workflow": "energy_balance_process",
                                 "executor": "embree.cpu.energy_balance_process", "native": True}
    return out["payload"]


def run_dynamic(q, scene, request):
    out = q.execute_photosynthesis_process_dynamic_cpu(scene, request)
    assert out["_execution"]["executor"] == "embree.cpu.photosynthesis_process_dynamic"
    return out["payload"]


def test_energy_balance_payload(q):
    p = run_eb(q, plane_scene(q), energy_balance_request())
    assert list(p) == ["temperature", "absorbed_shortwave_top", "absorbed_shortwave_bottom", "absorbed_shortwave",
                       "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                       "net_radiation", "sensible_heat", "latent_heat", "ground_heat", "active_mask",
                       "element_converged", "iterations", "converged", "final_max_temperature_change", "history"]
    assert type(p["iterations"]) is int and type(p["converged"]) is bool
    assert type(p["final_max_temperature_change"]) is float
    assert [h["iteration"] for h in p["history"]] == list(range(1, p["iterations"] + 1))
    assert p["history"][-1]["max_dT"] == p["final_max_temperature_change"]
    assert p["element_converged"].dtype == np.uint8 and p["temperature"].dtype == np.float32


@pytest.mark.parametrize("zenith", [0.0, 45.0])
def test_open_plane_balances_sun_sky_and_air(q, zenith):
    scene = plane_scene(q)
    r = energy_balance_request(precomputed=False)
    r.update(material_sidedness=np.float32([2.0]), material_latent_coefficient=np.float32([0.01]),
             material_ground_heat=np.float32([15.0]), sun_dir_y=float(np.sin(np.radians(zenith))),
             sun_dir_z=float(np.cos(np.radians(zenith))), convergence_tolerance=1e-3)
    p = run_eb(q, scene, r)
    incident_top = 800.0 * np.cos(np.radians(zenith)) + np.pi * 30.0
    np.testing.assert_allclose(p["absorbed_shortwave_top"], incident_top * 0.8, rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_shortwave_bottom"], np.pi * 30.0 * 0.8, rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_longwave_top"], 0.95 * np.pi * 100.0, rtol=1e-5)
    assert p["converged"] and p["element_converged"].tolist() == [1, 1]
    t = p["temperature"].astype(np.float64)
    residual = (p["absorbed_shortwave"] + p["absorbed_longwave"] - 2 * 0.95 * SIGMA * t**4
                - 10.0 * (t - 293.0) - 0.01 * (es(t) - 1000.0) - 15.0)
    np.testing.assert_allclose(residual, 0.0, atol=0.05)
    np.testing.assert_allclose(p["net_radiation"] - p["sensible_heat"] - p["latent_heat"] - p["ground_heat"], 0.0,
                               atol=0.05)
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), p["temperature"])
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), np.float32([0.95, 0.95]))


def test_one_sided_elements_absorb_nothing_below(q):
    r = energy_balance_request(precomputed=False)
    p = run_eb(q, plane_scene(q), r)
    assert not p["absorbed_shortwave_bottom"].any() and not p["absorbed_longwave_bottom"].any()
    np.testing.assert_array_equal(p["absorbed_longwave"], p["absorbed_longwave_top"])


def test_passive_elements_keep_their_temperature_and_report_no_fluxes(q):
    r = energy_balance_request(materials=2)
    r["primitive_material_ids"] = np.int32([0, 1])
    r["material_active"] = np.uint8([1, 0])
    r["material_initial_temperature"] = np.float32([290.0, 275.0])
    r["material_ground_heat"] = np.float32([5.0, 5.0])
    p = run_eb(q, plane_scene(q), r)
    assert p["temperature"][1] == 275.0 and p["active_mask"].tolist() == [1, 0]
    for k in ["net_radiation", "sensible_heat", "latent_heat", "ground_heat", "element_converged"]:
        assert p[k][1] == 0, k
    assert p["ground_heat"][0] == 5.0
    assert p["emitted_longwave"][1] == 0.0  # a passive element takes no part in the element balance


def test_closed_box_reaches_the_uniform_equilibrium(q):
    # Twelve walls radiating at each other from inside and to the sky outside, all identical.
    scene = box_scene(q)
    r = energy_balance_request(n=12)
    r.update(material_sidedness=np.float32([2.0]), absorbed_shortwave_top=np.full(12, 200.0, np.float32),
             absorbed_shortwave_bottom=np.zeros(12, np.float32), damping=0.7, max_iterations=60, n_samples=4096)
    p = run_eb(q, scene, r)
    assert p["converged"]
    t = p["temperature"]
    assert t.max() - t.min() < 0.05
    # The inner face sees only walls at the common temperature: their emission and reflection sum to
    # sigma T^4, of which it absorbs its emissivity.
    np.testing.assert_allclose(p["absorbed_longwave_bottom"], 0.95 * SIGMA * t.astype(np.float64)**4, rtol=3e-3)


def test_newton_steps_bound_one_coupling_iteration(q):
    r = energy_balance_request()
    r.update(absorbed_shortwave_top=np.full(2, 20000.0, np.float32), max_iterations=1, newton_max_iterations=1)
    p = run_eb(q, plane_scene(q), r)
    np.testing.assert_allclose(p["temperature"], 310.0)  # one damped-free update of at most 20 K
    r["newton_max_iterations"] = 50
    assert run_eb(q, plane_scene(q), r)["temperature"].max() == 350.0


def test_damping_moves_part_of_the_way(q):
    r = energy_balance_request()
    r.update(max_iterations=1)
    full_step = run_eb(q, plane_scene(q), r)["temperature"][0]
    r["damping"] = 0.5
    half_step = run_eb(q, plane_scene(q), r)["temperature"][0]
    assert half_step - 290.0 == pytest.approx(0.5 * (full_step - 290.0), rel=1e-4)


def test_element_count_must_match_the_scene_and_leaves_it_untouched(q):
    scene = plane_scene(q)
    scene.set_primitive_emissivities(np.float32([0.3, 0.4]))
    with pytest.raises(ValueError, match="^energy balance element count must match the scene$"):
        q.execute_energy_balance_process_cpu(scene, energy_balance_request(n=3))
    with pytest.raises(ValueError, match="^dynamic photosynthesis element count must match the scene$"):
        q.execute_photosynthesis_process_dynamic_cpu(scene, dynamic_request(n=3))
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), np.float32([0.3, 0.4]))


def unbuilt_plane(q):
    scene = q.EmbreeSceneManager()
    v, f = quad()
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, f, scene.add_material(0, -1)))
    return scene


@pytest.mark.parametrize("process", ["energy_balance", "dynamic"])
@pytest.mark.parametrize("prior", ["set", "unset"])
def test_failed_process_restores_the_scene_thermal_state(q, process, prior):
    scene = unbuilt_plane(q)
    if prior == "set":
        scene.set_primitive_emissivities(np.float32([0.3, 0.4]))
        scene.set_primitive_temperatures(np.float32([250.0, 260.0]))
    before = scene.get_primitive_emissivities().copy(), scene.get_primitive_temperatures().copy()
    with pytest.raises(RuntimeError, match="^Embree: build the scene before energy-balance transport$"):
        if process == "energy_balance":
            q.execute_energy_balance_process_cpu(scene, energy_balance_request())
        else:
            q.execute_photosynthesis_process_dynamic_cpu(scene, dynamic_request())
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), before[0])
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), before[1])


def test_dynamic_element_of_emissivity_zero_exchanges_no_longwave(q):
    # The process validator accepts emissivity 0: such an element absorbs and emits no longwave.
    scene = plane_scene(q)
    r = dynamic_request()
    r["emissivity"] = np.float32([0.0, 0.97])
    p = run_dynamic(q, scene, r)
    assert p["absorbed_longwave"][0] == 0.0 and p["emitted_longwave"][0] == 0.0
    assert p["absorbed_longwave"][1] > 0.0
    np.testing.assert_allclose(p["net_radiation"][0], r["absorbed_shortwave"][0], rtol=1e-6)
    assert abs(p["net_radiation"][0] - p["sensible_heat"][0] - p["latent_heat"][0]) < 1.0
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), r["emissivity"])


def test_dynamic_payload_and_coupled_state(q):
    scene = plane_scene(q)
    r = dynamic_request()
    r["active"] = np.uint8([1, 0])
    p = run_dynamic(q, scene, r)
    assert list(p) == ["temperature", "an", "gs", "ci", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                       "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded",
                       "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                       "net_radiation", "sensible_heat", "latent_heat", "active_mask", "element_converged",
                       "iterations", "converged", "final_max_temperature_change"]
    assert p["temperature_sunlit"].shape == (0,) and p["an_shaded"].dtype == np.float32
    assert type(p["iterations"]) is int and type(p["converged"]) is bool
    assert p["converged"] and p["element_converged"].tolist() == [1, 0]
    assert p["temperature"][1] == 295.0 and p["temperature"][0] != 295.0
    for k in ["an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"]:
        assert p[k][1] == 0.0, k
    assert p["an"][0] > 0
    np.testing.assert_allclose(p["emitted_longwave"], 2 * 0.97 * SIGMA * p["temperature"].astype(np.float64)**4,
                               rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_longwave"], 2 * 0.97 * np.pi * 100.0, rtol=1e-5)
    residual = p["net_radiation"][0] - p["sensible_heat"][0] - p["latent_heat"][0]
    assert abs(residual) < 1.0
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), p["temperature"])
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), r["emissivity"])
    np.testing.assert_array_equal(p["apar"], r["apar"])


def test_dynamic_conditional_mode_blends_sunlit_and_shaded_solves(q):
    scene = plane_scene(q)
    r = dynamic_request(conditional=True)
    p = run_dynamic(q, scene, r)
    f = r["sunlit_fraction"]
    np.testing.assert_array_equal(p["temperature_sunlit"], p["temperature"])
    np.testing.assert_array_equal(p["temperature_shaded"], p["temperature"])
    np.testing.assert_allclose(p["an"], f * p["an_sunlit"] + (1 - f) * p["an_shaded"], rtol=1e-6)
    assert np.all(p["an_sunlit"] > p["an_shaded"])
    np.testing.assert_array_equal(p["sunlit_fraction"], f)
    np.testing.assert_array_equal(p["apar_shaded"], r["apar_shaded"])


def test_longwave_run_after_a_process_sees_the_coupled_state(q):
    scene = plane_scene(q)
    r = energy_balance_request()
    p = run_eb(q, scene, r)
    assert q.run_energy_balance_cpu(scene, 4, 8, 1, None, None, 0.0)[0].tolist() == [0.0, 0.0]  # nothing above
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), p["temperature"])
