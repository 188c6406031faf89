"""Physics of the Turbid processes on the Vulkan backend, each case run on the
CPU backend too on the same crown and samples: Beer's law for black leaves,
Monte Carlo agreement of grey leaves under sun and sky, the leaf model in the
dark, the leaf energy balance in an isothermal enclosure and under sunlight."""
import numpy as np
import pytest

from turbid_process_twins import HI, SIGMA, crown_twins, energy_request, radiation_request, static_request
from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

TWO_CROWNS = (((0.0, 0.0, 1.0), (1.9, 4.0, 3.0)), ((2.1, 0.0, 1.0), (4.0, 4.0, 2.5)))


@pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (0.3, 0.2, 0.9327379)])
def test_black_leaf_sunlit_probability_follows_beers_law_on_both_backends(q, vk_context, sun):
    """Spherical leaves (G = 1/2): the crown fills the periodic tile, so the
    repeated scene is a slab and p_sun = exp(-G LAD s) over the path s to the
    slab's top toward the sun, (top - z) / mu0, at the tile's edges as in its
    middle. Black leaves, ground and sky make every estimate exact, so the
    backends agree sample for sample."""
    lad = 1.2
    twins = crown_twins(q, vk_context, lad=lad, sun=sun)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=400.0, sun=sun))
    c, g = twins.samples(q, (cpu["state_token"], vk["state_token"]), ["absorbed_sw_direct", "apar"])
    path = (HI[2] - twins.pool["position"][:, 2].astype(np.float64)) / sun[2]
    np.testing.assert_allclose(g["p_sun"], np.exp(-0.5 * lad * path), atol=2e-3)
    np.testing.assert_allclose(g["p_sun"], c["p_sun"], rtol=1e-5, atol=1e-6)
    for field in ("absorbed_sw_direct", "apar"):
        for leaf_class in ("sunlit", "shaded"):
            # f32 band sums on the device, double on the host
            np.testing.assert_allclose(g[field][leaf_class], c[field][leaf_class], rtol=1e-4, atol=1e-4)
    # Only the beam is absorbed: a sunlit leaf takes 400 |cos| W m-2, a shaded one nothing.
    assert np.all(g["absorbed_sw_direct"]["shaded"] == 0.0)


def test_grey_leaves_under_sun_and_sky_agree_with_the_cpu_in_expectation(q, vk_context):
    """Two owners, two bands, scattering leaves and a uniform sky: the sunlit
    probabilities are exact and equal, the per-owner band fluxes' means over
    twelve seeds agree within three combined standard errors."""
    twins = crown_twins(q, vk_context, boxes=TWO_CROWNS, samples=150, reflectance=0.3, transmittance=0.2,
                        sun=(0.3, 0.0, 0.9539392), sky=0.2)
    keys = ["p_sun", "absorbed_sw_direct", "absorbed_sw_diffuse"]
    runs = {"cpu": [], "vk": []}
    # Seeds far apart: the CPU walk's streams of nearby seeds overlap.
    for seed in np.random.default_rng(7).integers(1, 2**63, 12):
        request = radiation_request(bands=2, direct=[1.0, 0.5], sky=[0.2, 0.3], sun=(0.3, 0.0, 0.9539392), rays=8,
                                    seed=int(seed), owners=2, reflectance=[0.3, 0.4], transmittance=[0.2, 0.1])
        cpu, vk = twins.run(q, "radiation_field", request)
        for name, out in (("cpu", cpu), ("vk", vk)):
            runs[name].append([np.hstack([np.atleast_1d(g[k]) for k in keys]) for g in out["groups"]])
    c, g = np.asarray(runs["cpu"]), np.asarray(runs["vk"])  # seed x owner x (p_sun, 2 direct, 2 diffuse)
    np.testing.assert_allclose(g[:, :, 0], c[:, :, 0], rtol=1e-5)
    error = np.sqrt(c.var(axis=0, ddof=1) / len(c) + g.var(axis=0, ddof=1) / len(g))[:, 1:]
    difference = np.abs(c.mean(axis=0) - g.mean(axis=0))[:, 1:]
    assert np.all(difference <= 3.0 * error), difference / error
    assert np.all(g.mean(axis=0)[:, 1:] > 0.0)


def test_dark_leaves_respire_at_the_intercept_conductance(q, vk_context):
    """No light at 298.15 K: an = -rd25, gs = the intercept, ci = Ca and, for a
    fluorescent owner, phi_f = qy / 3; an inactive owner gives zeros, converged."""
    twins = crown_twins(q, vk_context, boxes=TWO_CROWNS, samples=120)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=0.0, owners=2))
    leaf = dict(vcmax25=60.0, jmax25=110.0, rd25=1.3, ball_berry_slope=9.0, ball_berry_intercept=0.03,
                quantum_yield=0.6, active=1, fluorescent=1, temperature_sunlit=298.15, temperature_shaded=298.15,
                co2=410.0, relative_humidity=0.5)
    request = static_request(owners=2, **leaf)
    request["owners"] = [leaf, dict(leaf, active=0)]
    cpu_p, vk_p = twins.run(q, "static_physiology", request, "radiation_token", cpu["state_token"],
                            vk["state_token"])
    fields = ["an", "gs", "ci", "phi_f"]
    offsets = twins.pool["owner_offsets"].astype(int)
    for out, samples in zip((cpu_p, vk_p), twins.samples(q, (cpu_p["state_token"], vk_p["state_token"]), fields)):
        expected = {"an": -1.3, "gs": 0.03, "ci": 410.0, "phi_f": 0.6 / 3.0}
        for name, value in expected.items():
            for leaf_class in ("sunlit", "shaded"):
                active = samples[name][leaf_class][offsets[0]:offsets[1]]
                np.testing.assert_allclose(active, value, rtol=1e-5)
                assert np.all(samples[name][leaf_class][offsets[1]:] == 0.0)
        assert [g["converged"] for g in out["groups"]] == [g["support"] for g in out["groups"]]


def test_lit_leaves_give_the_cpu_physiology(q, vk_context):
    """Black leaves under a zenith sun give both backends the same APAR, so the
    leaf model's owner means agree to float rounding. (A shaded black leaf gets
    no light: its APAR is the host's rounding residue, around 1e-5, or the
    device's 0, on either side of the fluorescence model's darkness threshold,
    so the shaded fluorescence yields are not compared.)"""
    twins = crown_twins(q, vk_context)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=500.0))
    cpu_p, vk_p = twins.run(q, "static_physiology", static_request(), "radiation_token", cpu["state_token"],
                            vk["state_token"])
    (c,), (g,) = cpu_p["groups"], vk_p["groups"]
    assert g["converged"] == c["converged"] == c["support"]
    for name in ("an", "gs", "ci"):
        for stat in ("mean", "sunlit_mean", "shaded_mean"):
            assert g["fields"][name][stat] == pytest.approx(c["fields"][name][stat], rel=1e-4), (name, stat)
    assert g["fields"]["phi_f"]["sunlit_mean"] == pytest.approx(c["fields"]["phi_f"]["sunlit_mean"], rel=1e-4)
    assert g["fields"]["an"]["sunlit_mean"] > 0.0 > g["fields"]["an"]["shaded_mean"]  # shaded black leaves get no light


def test_leaves_in_an_isothermal_enclosure_settle_at_its_temperature(q, vk_context):
    """Sky and air at T0, black two-sided leaves, no shortwave and no sensible,
    latent or ground heat: every leaf must end at T0. In a dense crown the leaves
    mostly see each other, so this holds only when the leaves' own emission at
    their current temperatures feeds the longwave transport. (The ground, which
    radiates as a grey body, lies far below: its noise would blur the test.)"""
    t0 = 300.0
    twins = crown_twins(q, vk_context, lad=3.0, samples=150, ground_height=-1e4)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=0.0))
    start = static_request(temperature_sunlit=t0 + 4.0, temperature_shaded=t0 - 4.0, active=0)
    cpu_p, vk_p = twins.run(q, "static_physiology", start, "radiation_token", cpu["state_token"], vk["state_token"])
    black = dict(emissivity=1.0, sidedness=2.0, sensible_derivative=0.0, latent_coefficient=0.0, ground_heat=0.0)
    request = energy_request(owner=black, air_temperature=t0, sky_lw_radiance=SIGMA * t0**4 / np.pi, rays_per_sample=8,
                             max_iterations=60, convergence_tolerance=0.01)
    cpu_e, vk_e = twins.run(q, "energy_balance", request, "source_token", cpu_p["state_token"], vk_p["state_token"])
    for samples in twins.samples(q, (cpu_e["state_token"], vk_e["state_token"]), ["temperature"]):
        for leaf_class in ("sunlit", "shaded"):
            assert np.abs(samples["temperature"][leaf_class] - t0).max() < 0.1
    assert cpu_e["groups"][0]["converged"] == vk_e["groups"][0]["converged"] == vk_e["groups"][0]["support"]


def test_sunlit_leaf_temperatures_agree_with_the_cpu(q, vk_context):
    twins = crown_twins(q, vk_context)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=600.0))
    request = energy_request(max_iterations=40, convergence_tolerance=0.02)
    cpu_e, vk_e = twins.run(q, "energy_balance", request, "source_token", cpu["state_token"], vk["state_token"])
    (c,), (g,) = cpu_e["groups"], vk_e["groups"]
    assert g["converged"] == c["converged"] == c["support"]
    for stat in ("mean", "sunlit_mean", "shaded_mean"):
        assert g["fields"]["temperature"][stat] == pytest.approx(c["fields"]["temperature"][stat], abs=0.3)
    assert g["fields"]["temperature"]["sunlit_mean"] > g["fields"]["temperature"]["shaded_mean"] + 5.0
    for name in ("absorbed_lw_top", "emitted_longwave"):
        assert g["fields"][name]["mean"] == pytest.approx(c["fields"][name]["mean"], rel=0.02), name
    # h (T - T_air) with h = 10 W m-2 K-1: the temperatures' tolerance
    assert g["fields"]["sensible_heat"]["mean"] == pytest.approx(c["fields"]["sensible_heat"]["mean"], abs=3.0)


def test_a_non_finite_leaf_balance_is_refused_on_both_backends(q, vk_context):
    """Huge sensible and latent coefficients against a huge vapour pressure make
    the leaf balance inf - inf: neither backend commits such a state."""
    twins = crown_twins(q, vk_context)
    cpu, vk = twins.run(q, "radiation_field", radiation_request(direct=600.0))
    request = energy_request(owner=dict(sensible_derivative=3e38, latent_coefficient=3e38), vapor_pressure=1e6,
                             max_iterations=3)
    before = q._debug_turbid_state_residency_vulkan(twins.vk)
    with pytest.raises(ValueError, match="^non-finite Turbid state field: "):
        q._execute_turbid_energy_balance_embree(twins.cpu, twins.cpu_domain, dict(request, source_token=cpu["state_token"]))
    with pytest.raises(ValueError, match="^non-finite Turbid state field: "):
        q._execute_turbid_energy_balance_vulkan(twins.vk, twins.vk_domain, dict(request, source_token=vk["state_token"]))
    assert q._debug_turbid_state_residency_vulkan(twins.vk) == before
