"""The Turbid process chain on a resident CPU crown: radiation field, static
physiology and energy balance with their tokens, commits and refusals, and the
physics of black leaves under a zenith sun (spherical leaf angles, G = 1/2)."""
import numpy as np
import pytest

from optical_scenes import Crown, make_scene
from turbid_crowns import CUBE_TRIANGLES, CUBE_VERTICES, bind_relations, config, crown, crowns

LO, HI, LAD = (0.0, 0.0, 1.0), (4.0, 4.0, 3.0), 1.0
SIGMA = 5.6703744e-8
STALE = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed."


def crown_scene(q, reflectance=0.0, transmittance=0.0):
    """A black ground (instance 0) under the crown box (instance 1, medium 0) that fills the periodic tile."""
    return make_scene(q, tile=HI[0], sun=(0.0, 0.0, 1.0), crowns=[Crown(LO, HI, density=LAD, angle_type=0,
                                                                       reflectance=reflectance,
                                                                       transmittance=transmittance)])


def crown_domain(q, scene, samples=300, domain_key=0):
    vertices = np.asarray(LO, np.float32) + CUBE_VERTICES * (np.asarray(HI, np.float32) - np.asarray(LO, np.float32))
    description = crown(vertices, CUBE_TRIANGLES, domain_key=domain_key, lad=LAD, lad_code="spherical")
    return q._build_turbid_domain_embree(scene, description, config(sample_budget=samples, quality="standard"))


def radiation_request(reflectance=0.0, transmittance=0.0, **changes):
    """One band; grey leaves (reflectance, transmittance) need not match the scene's."""
    owner = dict(instance_id=1, component_id=1, medium_id=101, transport_medium_id=0, transport_instance_id=1,
                 reflectance=[reflectance], back_reflectance=[reflectance], transmittance=[transmittance])
    r = dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0], band_widths=[100.0],
             direct_irradiance=[1.0], sky_radiance=[0.0], sun_direction=[0.0, 0.0, 1.0], rays_per_sample=4,
             max_depth=4, seed=5, owners=[owner])
    r.update(changes)
    return r


def static_request(token, **owner_changes):
    owner = dict(vcmax25=50.0, jmax25=90.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02,
                 quantum_yield=0.5, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
                 co2=400.0, relative_humidity=0.6)
    owner.update(owner_changes)
    return dict(contract_revision=1, workflow_revision=2, radiation_token=token, max_iterations=50, tolerance=0.01,
                owners=[owner])


def energy_request(token, **changes):
    owner = dict(transport_medium_id=0, transport_instance_id=1, active=1, emissivity=0.97, sidedness=2.0,
                 leaf_width=0.05, stomata_sides=2.0, sensible_derivative=0.0, latent_coefficient=0.0, ground_heat=0.0)
    r = dict(contract_revision=1, workflow_revision=3, source_token=token, air_temperature=290.0,
             vapor_pressure=1000.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16,
             max_depth=3, max_iterations=30, convergence_tolerance=0.05, damping=1.0, newton_max_iterations=50,
             newton_tolerance=0.001, owners=[owner])
    r.update(changes)
    return r


@pytest.fixture
def scene(q):
    return crown_scene(q)


@pytest.fixture
def domain(q, scene):
    return crown_domain(q, scene)


def samples_of(q, scene, token, domain_id, fields):
    pool = q._debug_turbid_domain_samples_embree(scene, domain_id)
    ids = [int(i) for i in pool["sample_id"]]
    return pool, q._aggregate_turbid_state_embree(scene, token, fields, "samples", ids)["samples"]


def test_chain_produces_states_of_each_stage(q, scene, domain):
    d = domain["domain_id"]
    radiation = q._execute_turbid_radiation_field_embree(scene, d, radiation_request(direct_irradiance=[400.0]))
    assert list(radiation) == ["state_token", "wavelengths", "units", "diagnostics", "groups", "backend", "workflow",
                               "executor", "native"]
    token = radiation["state_token"]
    assert (token["stage"], token["workflow"], token["executor"]) == (
        "radiation", "turbid_radiation_field", "embree.cpp.turbid_radiation")
    assert radiation["wavelengths"].dtype == np.float32 and radiation["wavelengths"].tolist() == [550.0]
    (group,) = radiation["groups"]
    assert list(group) == ["instance_id", "component_id", "leaf_area", "support", "p_sun", "absorbed_sw_direct",
                           "absorbed_sw_diffuse"]
    assert group["leaf_area"] == pytest.approx(LAD * 32.0, rel=1e-5) and group["support"] == 300
    assert 0.0 < group["p_sun"] < 1.0 and group["absorbed_sw_direct"][0] > 0.0

    physiology = q._execute_turbid_static_physiology_embree(scene, d, static_request(token))
    assert physiology["state_token"]["stage"] == "static_physiology"
    assert physiology["executor"] == "embree.cpp.turbid_static_physiology"
    assert list(physiology["groups"][0]["fields"]) == ["an", "gs", "ci", "phi_f"]
    assert physiology["groups"][0]["fields"]["an"]["sunlit_mean"] > physiology["groups"][0]["fields"]["an"]["shaded_mean"]
    # The radiation state was replaced: its token is stale now.
    with pytest.raises(ValueError, match=STALE):
        q._execute_turbid_static_physiology_embree(scene, d, static_request(token))

    balance = q._execute_turbid_energy_balance_embree(scene, d, energy_request(physiology["state_token"]))
    assert balance["state_token"]["stage"] == "energy_balance"
    assert list(balance["groups"][0]["fields"]) == ["temperature", "absorbed_lw_top", "sensible_heat", "latent_heat",
                                                   "emitted_longwave"]
    assert q._debug_turbid_state_residency_embree(scene)["aggregate_download_count"] == 3


def test_repeated_radiation_keeps_the_state_id(q, scene, domain):
    d = domain["domain_id"]
    grey = dict(reflectance=0.3, transmittance=0.2, sky_radiance=[0.5])
    first = q._execute_turbid_radiation_field_embree(scene, d, radiation_request(**grey))["state_token"]
    # One seed gives one result: the stored state is unchanged.
    assert q._execute_turbid_radiation_field_embree(scene, d, radiation_request(**grey))["state_token"] == first
    second = q._execute_turbid_radiation_field_embree(scene, d, radiation_request(seed=6, **grey))["state_token"]
    assert second["state_id"] == first["state_id"]
    assert second["state_revision"] == first["state_revision"] + 1


def test_tokens_of_another_domain_are_refused(q, scene, domain):
    other = crown_domain(q, scene, domain_key=1)
    token = q._execute_turbid_radiation_field_embree(scene, other["domain_id"], radiation_request())["state_token"]
    with pytest.raises(ValueError, match=STALE):
        q._execute_turbid_static_physiology_embree(scene, domain["domain_id"], static_request(token))
    with pytest.raises(ValueError, match=STALE):
        q._execute_turbid_energy_balance_embree(scene, domain["domain_id"], energy_request(token))


def test_packaging_failure_commits_nothing(q, scene, domain):
    d = domain["domain_id"]
    q._set_turbid_commit_failure_embree(scene, "state_packaging")
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: state_packaging$"):
        q._execute_turbid_radiation_field_embree(scene, d, radiation_request())
    residency = q._debug_turbid_state_residency_embree(scene)
    assert residency["states"] == [] and residency["aggregate_download_count"] == 0
    token = q._execute_turbid_radiation_field_embree(scene, d, radiation_request())["state_token"]
    assert token["state_revision"] == 1
    assert q._debug_turbid_state_residency_embree(scene)["aggregate_download_count"] == 1


@pytest.mark.parametrize("change, message", [
    (dict(contract_revision=2), "unsupported Turbid process contract revision"),
    (dict(sun_direction=[0.0, 0.0, 2.0]), "Turbid radiation sun direction must be normalized"),
    (dict(owners=[dict(instance_id=9, component_id=1, medium_id=101, transport_medium_id=0, transport_instance_id=1,
                       reflectance=[0.0], back_reflectance=[0.0], transmittance=[0.0])]),
     "Turbid radiation owner identity mismatch"),
])
def test_radiation_requests_are_validated(q, scene, domain, change, message):
    with pytest.raises(ValueError, match=message):
        q._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_request(**change))


def test_scene_without_media_is_refused(q, domain):
    bare = make_scene(q, tile=HI[0])
    with pytest.raises(ValueError, match="Stale TurbidDomain handle"):
        q._execute_turbid_radiation_field_embree(bare, domain["domain_id"], radiation_request())
    other = crown_domain(q, bare)
    with pytest.raises(RuntimeError, match="requires a built optical scene. No fallback was performed."):
        q._execute_turbid_radiation_field_embree(bare, other["domain_id"], radiation_request())


def test_black_leaf_sunlit_fraction_follows_beers_law(q, scene, domain):
    token = q._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_request())["state_token"]
    pool, samples = samples_of(q, scene, token, domain["domain_id"], ["absorbed_sw_direct"])
    depth = HI[2] - pool["position"][:, 2].astype(np.float64)
    np.testing.assert_allclose(samples["p_sun"], np.exp(-0.5 * LAD * depth / 1.0), atol=2e-3)


def test_absorbed_power_matches_the_forward_run(q, scene, domain):
    token = q._execute_turbid_radiation_field_embree(scene, domain["domain_id"], radiation_request())["state_token"]
    pool, samples = samples_of(q, scene, token, domain["domain_id"], ["absorbed_sw_direct"])
    p = samples["p_sun"].astype(np.float64)
    absorbed = p * samples["absorbed_sw_direct"]["sunlit"] + (1 - p) * samples["absorbed_sw_direct"]["shaded"]
    turbid = float((pool["weight"].astype(np.float64) * absorbed).sum())
    forward = q.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=np.float32([-1.0, 0.5, 5.0]),
                                     num_photons=200000, per_leaf=True, prob_sun=1.0)
    medium = float(forward["leaf"][-1, 0])
    footprint = (HI[0] - LO[0]) * (HI[1] - LO[1])
    assert medium == pytest.approx(footprint * (1 - np.exp(-0.5 * LAD * (HI[2] - LO[2]))), rel=0.02)
    # 300 stratified leaf-area samples estimate the same volume integral to a few per cent.
    assert turbid == pytest.approx(medium, rel=0.06)


def test_radiation_only_energy_balance_matches_an_independent_solve(q, scene, domain):
    d = domain["domain_id"]
    token = q._execute_turbid_radiation_field_embree(scene, d, radiation_request())["state_token"]
    out = q._execute_turbid_energy_balance_embree(scene, d, energy_request(token))
    fields = ["temperature", "absorbed_lw_top", "absorbed_sw_direct", "emitted_longwave", "sensible_heat"]
    _, samples = samples_of(q, scene, out["state_token"], d, fields)
    la = samples["absorbed_lw_top"]["sunlit"].astype(np.float64)
    absorbed = emitted = 0.0
    for leaf_class in ("sunlit", "shaded"):
        sw = samples["absorbed_sw_direct"][leaf_class].astype(np.float64)
        # The class temperature balances the longwave of the last update; the state
        # holds the final transport's longwave, equal within its Monte Carlo noise.
        expected = ((la + sw) / (0.97 * 2.0 * SIGMA)) ** 0.25
        np.testing.assert_allclose(samples["temperature"][leaf_class], expected, rtol=0.05)
        assert np.all(samples["sensible_heat"][leaf_class] == 0.0)
        absorbed += (la + sw).sum()
        emitted += samples["emitted_longwave"][leaf_class].astype(np.float64).sum()
    assert emitted == pytest.approx(absorbed, rel=0.01)


def test_unsigned_budgets_run_in_full(q, scene, domain):
    """Budgets of 2^31 and more are valid: the energy-balance loop neither reserves
    them up front nor refuses them, and static physiology still solves."""
    d = domain["domain_id"]
    token = q._execute_turbid_radiation_field_embree(scene, d, radiation_request(direct_irradiance=[400.0]))["state_token"]
    physiology = q._execute_turbid_static_physiology_embree(scene, d, dict(static_request(token), max_iterations=2**32 - 1))
    group = physiology["groups"][0]
    assert group["converged"] == group["support"] and group["fields"]["an"]["mean"] > 0.0
    balance = q._execute_turbid_energy_balance_embree(scene, d, energy_request(physiology["state_token"],
                                                                               max_iterations=2**32 - 1))
    assert balance["groups"][0]["fields"]["temperature"]["mean"] > 250.0


def test_a_nan_driving_leaf_temperature_is_refused(q, scene, domain):
    """A finite but absurd leaf temperature overflows the respiration response to
    NaN; the solve does not report it converged and the state is refused."""
    d = domain["domain_id"]
    token = q._execute_turbid_radiation_field_embree(scene, d, radiation_request())["state_token"]
    with pytest.raises(ValueError, match="^non-finite Turbid state field: an$"):
        q._execute_turbid_static_physiology_embree(scene, d, static_request(token, temperature_sunlit=3e38))
    assert q._debug_turbid_state_residency_embree(scene)["states"][0]["state_id"] == token["state_id"]


def test_joint_solve_over_mesh_terrain_and_crown(q, scene, domain):
    """A crown-box face, the ground as terrain and the crown's owner with Farquhar
    leaves: the solve converges and every branch balances its energy."""
    from test_joint_thermo_physiology import joint_request

    r = joint_request(3, representation_codes=np.uint8([0, 2, 1]), mode_codes=np.uint8([1, 1, 3]),
                      local_indices=np.uint32([2, 0, 0]), farquhar_indices=[-1, -1, 0],
                      domain_ids=np.uint64([0, 0, domain["domain_id"]]), transport_medium_ids=[-1, -1, 0],
                      transport_instance_ids=[-1, -1, 1], terrain_primitive_indices=[0, 1],
                      convergence_tolerance=0.05, damping=0.8, max_iterations=60)
    r.update(sensible_derivative=np.float32([10, 8, 0]), latent_coefficient=np.float32([0, 0.01, 0]),
             ground_heat=np.float32([0, 20, 0]), apar_sunlit=np.float32([0, 0, 1000]),
             apar_shaded=np.float32([0, 0, 200]), vcmax25=np.float32([0, 0, 60]), jmax25=np.float32([0, 0, 110]),
             rd25=np.float32([0, 0, 1]), ball_berry_slope=np.float32([0, 0, 9]),
             ball_berry_intercept=np.float32([0, 0, 0.01]))
    out = q._execute_joint_thermo_physiology_embree(scene, r)
    assert out["converged"] and out["iterations"] > 1
    assert out["max_energy_residual"] <= r["energy_tolerance"]
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(out["absorbed_longwave"][2]))
    ground_heat = np.float32([0, 20, 0])  # the Farquhar balance has no ground-heat term
    for branch in ("_sunlit", "_shaded"):
        residual = (out["net_radiation" + branch] - out["sensible_heat" + branch] - out["latent_heat" + branch]
                    - ground_heat)
        assert np.all(np.abs(residual) <= r["energy_tolerance"])
    assert out["an_sunlit"][2] > out["an_shaded"][2] > 0.0
    # The converged solve is applied: the terrain primitives radiate at its temperature.
    temps = np.asarray(scene.get_primitive_temperatures())
    np.testing.assert_allclose(temps[[0, 1]], out["temperature"][1], rtol=1e-6)
    assert temps[5] == pytest.approx(r["microclimate"]["air_temperature"])  # untouched: the air temperature


def test_joint_turbid_owners_must_all_be_covered(q, scene):
    from test_joint_thermo_physiology import joint_request

    two = q._build_turbid_domain_embree(scene, crowns(2), config(sample_budget=20))
    r = joint_request(1, representation_codes=np.uint8([1]), domain_ids=np.uint64([two["domain_id"]]),
                      transport_medium_ids=[0], transport_instance_ids=[1], local_indices=np.uint32([0]))
    with pytest.raises(ValueError, match="joint request does not cover every resident Turbid owner"):
        q._execute_joint_thermo_physiology_embree(scene, r)


# ---- crowns that are not instance 0: relation parts name their instance ----

CROWN_VERTICES = np.asarray(LO, np.float32) + CUBE_VERTICES * (np.asarray(HI, np.float32) - np.asarray(LO, np.float32))


def planck(wavelength_nm, temperature):
    lam = wavelength_nm * 1e-9
    return 1.1910429723971884e-16 / (lam ** 5 * np.expm1(0.014387768775039337 / (temperature * lam))) * 1e-9


def bound_crown(q, scene, instance):
    """The crown's domain, built in a batch whose relations bind its part to scene `instance`."""
    batch = [dict(request=crown(CROWN_VERTICES, CUBE_TRIANGLES, domain_key=5, lad=LAD),
                  config=config(sample_budget=200, quality="standard"))]
    q._build_turbid_domains_embree(scene, batch)
    held = q._debug_turbid_scene_relations_embree(scene)
    assert [p["backend_instance_id"] for p in held["parts"]] == [0]  # synthesized: the ground's number
    relations = bind_relations(held, {(1, 1): (CROWN_VERTICES, CUBE_TRIANGLES)}, {(1, 1): instance})
    return q._build_turbid_domains_embree(scene, batch, relations)[0]


def thermal_source_state(q, scene, domain):
    """Leaves at 300 K sunlit and 298 K shaded: the static physiology state after a radiation run."""
    d = domain["domain_id"]
    token = q._execute_turbid_radiation_field_embree(scene, d, radiation_request(direct_irradiance=[400.0]))
    return q._execute_turbid_static_physiology_embree(scene, d, static_request(token["state_token"]))["state_token"]


@pytest.fixture
def dense_scene(q):
    """The black ground (instance 0) under a crown box (instance 1) dense enough to hide it from a nadir camera,
    and a crown box (instance 2) far above the Turbid crown."""
    s = make_scene(q, tile=HI[0], sun=(0.0, 0.0, 1.0),
                   crowns=[Crown(LO, HI, density=4.0), Crown((0.0, 0.0, 6.0), (4.0, 4.0, 7.0), density=1e-6)])
    s.set_sensor(0, 4, 4, 3.0, 3.0, np.float32([1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 20]))
    return s


def test_a_crown_after_the_ground_emits_where_its_relations_name_it(q, dense_scene):
    domain = bound_crown(q, dense_scene, 1)
    state = thermal_source_state(q, dense_scene, domain)
    q._build_turbid_thermal_source_embree(dense_scene, state, [10000.0], [0.97], 1 << 22)
    dense_scene.set_thermal_mode(True, [10000.0])
    image = q.simulate_cpu(dense_scene, spp=4)["payload"]
    # Every camera ray meets the leaves (the ground and the upper box emit nothing); the leaves emit
    # 0.97 B(T) at their sunlit or shaded temperature. exp(-4) of the view reaches the ground.
    seen = 1.0 - np.exp(-0.5 * 4.0 * (HI[2] - LO[2]))
    assert np.all(image >= 0.97 * planck(10000.0, 298.0) * seen * 0.999)
    assert np.all(image <= 0.97 * planck(10000.0, 300.0) * 1.001)


@pytest.mark.parametrize("instance, reason", [
    (0, "whose mesh's material carries no optical medium"),
    (2, "whose optical medium lies outside the part's bounds"),
    (3, "which the scene does not hold"),
])
def test_a_part_naming_an_instance_without_its_medium_is_refused(q, dense_scene, instance, reason):
    domain = bound_crown(q, dense_scene, instance)
    part = q._debug_turbid_scene_relations_embree(dense_scene)["parts"][0]
    message = (f"Turbid scene part {part['part_id']} of owner {part['owner_id']} names backend instance "
               f"{instance}, {reason}; pass scene relations whose parts name the instance of their crown's medium")
    state = thermal_source_state(q, dense_scene, domain)
    with pytest.raises(ValueError) as raised:
        q._build_turbid_thermal_source_embree(dense_scene, state, [10000.0], [0.97], 1 << 22)
    assert str(raised.value) == message
    assert q._debug_turbid_field_residency_embree(dense_scene)["fields"] == []


def test_the_render_refuses_a_source_whose_part_names_another_instance(q, dense_scene):
    domain = bound_crown(q, dense_scene, 1)
    state = thermal_source_state(q, dense_scene, domain)
    q._build_turbid_thermal_source_embree(dense_scene, state, [10000.0], [0.97], 1 << 22)
    # The relations change after the source was built: now they name the ground.
    held = q._debug_turbid_scene_relations_embree(dense_scene)
    relations = bind_relations(held, {(1, 1): (CROWN_VERTICES, CUBE_TRIANGLES)}, {(1, 1): 0})
    batch = [dict(request=crown(CROWN_VERTICES, CUBE_TRIANGLES, domain_key=5, lad=LAD),
                  config=config(sample_budget=200, quality="standard"))]
    q._build_turbid_domains_embree(dense_scene, batch, relations)
    assert len(q._debug_turbid_field_residency_embree(dense_scene)["fields"]) == 1
    dense_scene.set_thermal_mode(True, [10000.0])
    with pytest.raises(ValueError, match="names backend instance 0, whose mesh's material carries no optical"):
        q.simulate_cpu(dense_scene, spp=1)
