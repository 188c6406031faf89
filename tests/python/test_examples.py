"""Every example of docs/guide.md runs as a script, and what it prints agrees
with the physics it states: analytic black-leaf BRF and Beer's law, energy
closure, Planck emission, the tau-omega and water-cloud forms, first-order
backscatter of a scattering table, CPU against Vulkan within Monte Carlo
error."""
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"


def run(name):
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=EXAMPLES, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def values(line):
    """The `key = number` pairs of one printed line."""
    return {k: float(v) for k, v in re.findall(rf"(\w+) = ({NUMBER})", line)}


def lines(output, prefix):
    found = [values(line) for line in output.splitlines() if line.startswith(prefix)]
    assert found, f"no line starts with {prefix!r}"
    return found


def test_canopy_brf_matches_the_black_leaf_answer():
    out = run("canopy_brf.py")
    rows = lines(out, "view ")
    assert len(rows) == 8
    for r in rows:
        assert r["forward"] == pytest.approx(r["analytic"], rel=0.02)
        assert r["camera"] == pytest.approx(r["analytic"], rel=0.03)
    nadir = {band: lines(out, f"view +0 deg {band}")[0]["analytic"] for band in ("red", "nir")}
    for band in ("red", "nir"):
        r = lines(out, f"nadir image {band}")[0]
        assert 0 < r["se"] < 0.05 * r["brf"]
        assert abs(r["brf"] - nadir[band]) < 4 * r["se"]


def test_forest_image_layers_add_up_to_the_radiance():
    out = run("forest_image.py")
    for band in ("red", "nir"):
        mean = lines(out, f"{band}: mean radiance")[0]
        assert mean["radiance"] > 0 and 0 < mean["se"] < 0.05 * mean["radiance"]
        closure = lines(out, f"{band} closure")[0]
        assert closure["events"] < 1e-5 * mean["radiance"] and closure["orders"] < 1e-5 * mean["radiance"]
        shares = lines(out, f"{band} event shares")[0]
        assert sum(shares.values()) == pytest.approx(1.0, abs=3e-3) and shares["emission"] == 0.0
        assert sum(lines(out, f"{band} order shares")[0].values()) == pytest.approx(1.0, abs=3e-3)


def test_flux_and_fapar_follow_beer_and_close_the_energy():
    out = run("flux_fapar.py")
    black = lines(out, "black leaves")[0]
    assert black["fapar"] == pytest.approx(black["beer"], abs=0.005)
    layers = lines(out, "  layer ") + lines(out, "  soil:")
    assert len(layers) == 5
    for layer in layers:
        assert layer["absorbed"] == pytest.approx(layer["beer"], abs=0.005)
    green = lines(out, "green leaves")[0]
    assert green["incident"] == pytest.approx(green["expected"], rel=0.01)
    assert lines(out, "  closure: absorbed")[0]["incident"] == pytest.approx(1.0, abs=2e-3)
    flux = lines(out, "  closure: sum")[0]
    assert flux["incident"] == pytest.approx(1.0, abs=2e-3) and 0 < flux["albedo"] < 0.2
    down = lines(out, "  downwelling")[0]
    assert down["direct"] + down["diffuse"] == pytest.approx(down["downwelling"], rel=2e-3)


def test_lidar_returns_follow_the_radiometry():
    out = run("lidar_waveform.py")
    assert lines(out, "waveform:")[0]["returns"] == 2
    soil = lines(out, "soil return")[0]
    assert soil["ratio"] == pytest.approx(soil["beer"], rel=2e-3)
    bare = lines(out, "bare soil")[0]
    assert bare["sum"] == pytest.approx(bare["e_rho_a_over_pi_r2"], rel=1e-4)
    direct = lines(out, "direct mode")[0]
    assert direct["intensity"] == pytest.approx(bare["e_rho_a_over_pi_r2"], rel=1e-4)
    points = [line.split() for line in out.splitlines() if re.match(r"\s+5\s+5\s", line)]
    ranges = [float(p[6]) for p in points]
    assert 3.0 < ranges[0] < 6.0 and ranges[1] == pytest.approx(10.0, abs=0.1)


def test_energy_balance_closes_and_the_thermal_image_shows_planck_emission():
    out = run("thermal_energy_balance.py")
    incident = lines(out, "incident shortwave")[0]
    assert incident["top"] == pytest.approx(incident["open"], rel=1e-4)
    absorbed = lines(out, "absorbed shortwave")[0]
    assert absorbed["top"] == pytest.approx(absorbed["one_minus_albedo_times_incident"], rel=1e-3)
    # The longwave transport repeats its streams in every iteration, so the loop
    # converges and each element's balance closes to the solver's tolerance.
    balance = lines(out, "energy balance:")[0]
    assert balance["converged"] == 1 and balance["change"] < 0.01
    for part in ("soil", "panel"):
        closure = lines(out, f"{part} closure")[0]
        assert closure["share"] < 1e-3 and closure["worst"] < 1e-3
    # Pixels on the panel's diagonal mix its two triangles' temperatures.
    image = lines(out, "thermal image")[0]
    assert image["radiance"] == pytest.approx(image["expected"], rel=3e-3) and image["difference"] < 0.02


def test_sif_image_shows_the_emitted_fluorescence():
    out = run("sif.py")
    leaf = lines(out, "leaf: an")[0]
    assert leaf["apar"] == pytest.approx(leaf["apar_from_spectra"], rel=1e-4)
    assert leaf["an"] > 0 and 0 < leaf["phi_f"] < 0.1
    for band in ("685", "740"):
        sif = lines(out, f"SIF {band} nm")[0]
        assert sif["panel"] == pytest.approx(sif["emitted_top"], rel=1e-3) and sif["panel"] > 0
        assert sif["black_soil"] == 0.0


def test_vulkan_microwave_follows_tau_omega_water_cloud_and_first_order_backscatter():
    out = run("microwave_vulkan.py")
    passive = [r for r in lines(out, "incidence") if "TB_H" in r]
    active = [r for r in lines(out, "incidence") if "sigma0_HH" in r]
    assert len(passive) == len(active) == 3
    for r in passive:
        assert r["TB_H"] == pytest.approx(r["tau_omega_H"], abs=0.05)
        assert r["TB_V"] == pytest.approx(r["tau_omega_V"], abs=0.05)
    for r in active:
        assert r["sigma0_HH"] == pytest.approx(r["water_cloud_HH"], abs=0.01)
        assert r["sigma0_VV"] == pytest.approx(r["water_cloud_VV"], abs=0.01)
    table = [r for r in lines(out, "incidence") if "table_HH" in r]
    assert len(table) == 3
    for r in table:
        assert r["table_HH"] == pytest.approx(r["first_order_HH"], abs=0.01)
        assert r["table_VV"] == pytest.approx(r["first_order_VV"], abs=0.01)


def test_turbid_chain_closes_and_its_crown_emits_in_the_thermal_image():
    out = run("turbid_thermal_chain.py")
    for leaf_class in ("sunlit", "shaded"):
        assert lines(out, f"{leaf_class} closure")[0]["share"] < 0.01
    assert lines(out, "sunlit probability")[0]["worst_difference"] < 0.005
    balance = lines(out, "energy balance")[0]
    assert balance["sunlit"] > balance["shaded"] > 250.0
    for row in lines(out, "thermal "):
        # The crown shows its leaves' temperatures (plus a little reflected sky and soil).
        assert row["from"] - 1.0 < row["min"] and row["max"] < row["to"] + 1.0
        assert balance["shaded"] - 1.0 < row["temperature"] < balance["sunlit"] + 2.0
        assert row["soil"] == pytest.approx(310.0, abs=2.0)


def test_turbid_chain_on_vulkan_agrees_with_the_cpu():
    out = run("turbid_vulkan.py")
    pool = lines(out, "samples:")[0]
    assert pool["cpu"] == pool["vulkan"] == 400 and pool["difference"] == 0.0
    cpu, vk = lines(out, "cpu:")[0], lines(out, "vulkan:")[0]
    assert "vulkan.slang.turbid_radiation" in out and "embree.cpp.turbid_radiation" in out
    # The sun's transmittance to each sample carries no sampling error.
    assert vk["p_sun"] == pytest.approx(cpu["p_sun"], abs=1e-3)
    # 400 samples x 16 rays: about 1 % Monte Carlo error on the absorbed shortwave.
    for key in ("sunlit_par", "sunlit_nir", "shaded_par", "shaded_nir", "an_sunlit"):
        assert vk[key] == pytest.approx(cpu[key], rel=0.05), key
    for key in ("t_sunlit", "t_shaded"):
        assert vk[key] == pytest.approx(cpu[key], abs=0.3), key
    assert vk["converged"] == cpu["converged"] == 400
    # The crown's thermal source built on the device: its image shows the CPU image's brightness temperatures.
    for c, v in zip(lines(out, "cpu thermal"), lines(out, "vulkan thermal"), strict=True):
        assert 298.0 < c["temperature"] < 304.0 and v["temperature"] == pytest.approx(c["temperature"], abs=0.3)


def test_cpu_and_vulkan_agree_within_monte_carlo_error():
    out = run("cpu_vulkan.py")
    for row in lines(out, "camera band") + lines(out, "forward band"):
        assert abs(row["z"]) < 4.0
    assert abs(lines(out, "lidar")[0]["difference"]) < 0.01
