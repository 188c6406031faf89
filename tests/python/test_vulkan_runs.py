"""The Vulkan optical runs (camera, BRF, flux, forward radiation, lidar) on the
machine's real device, against analytic values and against the CPU backend
rendering the same scene (cross_backend_scenes builds it into both)."""
import math

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, box_mesh, cpu_scene, vulkan_scene
from vulkan_support import TRACE_SHADER

# Lavapipe compiles each program with LLVM the first time a process meets it
# (without a warm shader cache up to a minute and a half for the vegetation-volume
# programs), so these tests get a longer limit; a hung fence still fails them.
pytestmark = pytest.mark.timeout(300, method="thread")

TILE = 10.0


@pytest.fixture
def both(q, vk_context):
    """Builds one description into a CPU and a Vulkan scene."""
    def make(description):
        return cpu_scene(q, description), vulkan_scene(q, vk_context, TRACE_SHADER, description)
    return make


@pytest.fixture
def vk(q, vk_context):
    return lambda description: vulkan_scene(q, vk_context, TRACE_SHADER, description)


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def image_mean_and_error(r):
    """Per band: the mean over pixels and its standard error from the pixels' errors."""
    payload, se = r["payload"], r["standard_error"]
    n = payload.shape[0] * payload.shape[1]
    return payload.mean(axis=(0, 1)), np.sqrt((se ** 2).sum(axis=(0, 1))) / n


# --------------------------------------------------------------------------- camera

class TestCamera:
    @pytest.mark.parametrize("sun", [(0.0, 0.0, 1.0), (0.5, 0.2, 1.0)])
    def test_lambertian_ground_gives_rho_e_cos_over_pi(self, q, both, sun):
        cpu, vk = both(SceneDescription(ground=0.3, sun=sun, image=4))
        expected = 0.3 * unit(sun)[2] / math.pi
        v = vk.simulate_backward(spp=2, max_depth=4)["payload"]
        c = q.simulate_cpu(cpu, spp=2, max_depth=4)["payload"]
        assert v.shape == (4, 4, 1)
        assert np.allclose(v, expected, rtol=1e-5)
        assert np.allclose(c, expected, rtol=1e-5)

    def test_forest_agrees_with_cpu_per_band(self, q, both):
        description = SceneDescription(bands=2, ground_rpv=([0.1, 0.3], [0.8, 0.7], [-0.1, -0.05], [0.6, 0.8]),
                         sun=(0.4, 0.3, 1.0), sun_irradiance=[1.0, 0.8], sky=[0.05, 0.03],
                         trunks=[((2.8, 2.8, 0.0), (3.2, 3.2, 2.0)), ((6.8, 5.8, 0.0), (7.2, 6.2, 2.5))],
                         leaf_clusters=[((3.0, 3.0, 2.8), 0.6, 30, 1), ((7.0, 6.0, 3.2), 0.6, 30, 2)],
                         image=8, view_zenith_deg=20.0)
        cpu, vk = both(description)
        outputs = ["standard_error", "event_aov", "scattering_order"]
        v = vk.simulate_backward(spp=48, max_depth=8, outputs=outputs, max_output_order=2)
        c = q.simulate_cpu(cpu, spp=48, max_depth=8, outputs=["standard_error"])
        vm, ve = image_mean_and_error(v)
        cm, ce = image_mean_and_error(c)
        assert np.all(vm > 0.0)
        assert np.all(np.abs(vm - cm) <= 3.0 * np.sqrt(ve ** 2 + ce ** 2))
        # The event and scattering-order layers split the radiance.
        events = sum(v["event_aov"][k] for k in ("surface", "medium", "environment", "emission"))
        assert np.allclose(events, v["payload"], rtol=1e-4, atol=1e-7)
        assert v["scattering_order"].shape == (4, 8, 8, 2)
        assert np.allclose(v["scattering_order"].sum(axis=0), v["payload"], rtol=1e-4, atol=1e-7)
        assert np.all(v["event_aov"]["medium"] == 0.0)  # no vegetation volumes

    @pytest.mark.parametrize("angle_type", [0, 1])
    def test_black_turbid_slab_attenuates_both_paths(self, q, both, angle_type):
        # Sun at 30 deg from +x, view at 40 deg from -x: far from the hotspot.
        sun = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
        description = SceneDescription(ground=0.5, sun=sun, view_zenith_deg=40.0, image=4,
                         crowns=[Crown((0.0, 0.0, 1.0), (TILE, TILE, 2.0), density=0.6, angle_type=angle_type)])
        cpu, vk = both(description)
        v = vk.simulate_backward(spp=256, max_depth=4, outputs=["standard_error"])
        c = q.simulate_cpu(cpu, spp=256, max_depth=4, outputs=["standard_error"])
        mu_s, mu_v = math.cos(math.radians(30)), math.cos(math.radians(40))
        g_s, g_v = projection(angle_type, 30.0), projection(angle_type, 40.0)
        expected = 0.5 * mu_s / math.pi * math.exp(-g_s * 0.6 / mu_s - g_v * 0.6 / mu_v)
        for r in (v, c):
            m, e = image_mean_and_error(r)
            assert abs(m[0] - expected) <= 4.0 * e[0] + 0.01 * expected

    def test_hotspot_in_the_retro_direction_agrees_with_cpu(self, q, both):
        # View along the sun: the shadow ray runs back through the camera ray's gaps.
        sun = (math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))
        crown = Crown((0.0, 0.0, 1.0), (TILE, TILE, 2.0), density=0.6, leaf_length=0.1)
        cpu, vk = both(SceneDescription(ground=0.5, sun=sun, view_zenith_deg=-30.0, image=4, crowns=[crown]))
        v = vk.simulate_backward(spp=256, max_depth=2, outputs=["standard_error"])
        c = q.simulate_cpu(cpu, spp=256, max_depth=2, outputs=["standard_error"])
        vm, ve = image_mean_and_error(v)
        cm, ce = image_mean_and_error(c)
        plain = 0.5 * sun[2] / math.pi * math.exp(-2 * 0.5 * 0.6 / sun[2])
        assert vm[0] > 1.3 * plain  # the gaps are shared
        assert abs(vm[0] - cm[0]) <= 3.0 * math.hypot(ve[0], ce[0]) + 0.01 * cm[0]

    def test_result_layout_and_execution(self, vk):
        s = vk(SceneDescription(bands=3, ground=[0.1, 0.2, 0.3], image=4))
        r = s.simulate_backward(spp=1, max_depth=2)
        assert list(r) == ["payload", "_execution"]
        assert r["payload"].shape == (4, 4, 3) and r["payload"].dtype == np.float32
        assert r["_execution"] == {"backend": "vulkan", "workflow": "optical_backward",
                                   "executor": "vulkan.ray_query.optical_backward", "native": True}
        r = s.simulate_backward(spp=1, max_depth=2, outputs=["standard_error", "event_aov"])
        assert np.all(r["standard_error"] == 0.0)  # one sample: no spread
        assert "scattering_order" not in r
        assert set(r["event_aov"]) == {"surface", "medium", "environment", "emission"}

    @pytest.mark.parametrize("change, error, message", [
        (lambda s: None, ValueError, "Vulkan: samples per pixel must be positive"),
        (lambda s: s.set_sensor(0, 0, 4, 10, 10, np.eye(4, dtype=np.float32).ravel()), ValueError,
         "Vulkan: sensor image dimensions must be positive"),
        (lambda s: s.set_sensor(0, 4, 4, 0, 10, np.eye(4, dtype=np.float32).ravel()), ValueError,
         "Vulkan: orthographic sensor extent must be positive"),
        (lambda s: s.set_emitter(0, np.array([0, 0, 1], np.float32), 1000), IndexError,
         "Vulkan: sun spectrum is outside the spectral parameter buffer"),
        (lambda s: s.set_sky(1000), IndexError, "Vulkan: sky spectrum is outside the spectral parameter buffer"),
        (lambda s: s.set_thermal_mode(True, []), ValueError, "Vulkan: thermal mode requires one wavelength per band"),
    ])
    def test_refusals(self, vk, change, error, message):
        s = vk(SceneDescription(image=4))
        change(s)
        spp = 0 if message.startswith("Vulkan: samples") else 1
        with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            s.simulate_backward(spp=spp, max_depth=2)

    def test_meshes_need_normals_and_supported_materials(self, q, vk_context):
        s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
        s.upload_spectral_params(np.array([0.3, 1.0], np.float32))
        s.add_material(0, 0)
        s.add_material(2, 0)
        v, n, t = box_mesh((0, 0, 0), (1, 1, 1))
        s.add_mesh(v, np.zeros((0, 3), np.float32), t, 0)
        s.add_instance(0, 0.0, 0.0, 0.0, 1.0)
        s.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
        s.set_sensor(0, 2, 2, 1, 1, np.eye(4, dtype=np.float32).ravel())
        s.build()
        with pytest.raises(RuntimeError, match="^Vulkan optical prototype requires one normal per vertex$"):
            s.simulate_backward(spp=1, max_depth=1)
        s2 = q.VulkanSceneManager(vk_context, TRACE_SHADER)
        s2.upload_spectral_params(np.array([0.3, 1.0], np.float32))
        s2.add_material(0, 0)
        s2.add_material(2, 0)
        s2.add_mesh(v, n, t, 1)
        s2.add_instance(0, 0.0, 0.0, 0.0, 1.0)
        s2.set_emitter(0, np.array([0, 0, 1], np.float32), 1)
        s2.set_sensor(0, 2, 2, 1, 1, np.eye(4, dtype=np.float32).ravel())
        s2.build()
        with pytest.raises(RuntimeError, match="supports diffuse, RPV, and diffuse-transmitting materials$"):
            s2.simulate_backward(spp=1, max_depth=1)

    def test_stale_per_primitive_temperatures_are_refused(self, vk):
        s = vk(SceneDescription(image=2))
        s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0, np.float32))
        s.add_instance(0, 20.0, 0.0, 0.0, 1.0)  # two more primitives
        s.build()
        with pytest.raises(RuntimeError, match="^Vulkan primitive temperatures have an invalid length$"):
            s.simulate_backward(spp=1, max_depth=1)

    def test_unbuilt_scene(self, q, vk_context):
        s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
        with pytest.raises(RuntimeError, match="^Vulkan: build the scene before simulating an image$"):
            s.simulate_backward()


def projection(angle_type, zenith_deg):
    """Ross's G for spherical (0) and planophile (1) leaves."""
    mu = math.cos(math.radians(zenith_deg))
    if angle_type == 0:
        return 0.5
    # Planophile: G = integral of psi(mu, theta_l) f(theta_l), f = (2/pi)(1 + cos 2 theta_l).
    tl = (np.arange(4096) + 0.5) * (math.pi / 2) / 4096
    a, b = mu * np.cos(tl), math.sqrt(1 - mu * mu) * np.sin(tl)
    c = np.clip(a / np.where(b > 0, b, 1), -1, 1)
    psi = np.where(a >= b, a, (2 / math.pi) * (a * np.arcsin(c) + np.sqrt(np.maximum(b * b - a * a, 0))))
    return float((psi * (2 / math.pi) * (1 + np.cos(2 * tl))).sum() * (math.pi / 2) / 4096)


# --------------------------------------------------------------------------- BRF

class TestBrf:
    def test_matches_the_cpu_run(self, q, both):
        cpu, vk = both(SceneDescription(bands=2, ground=[0.3, 0.6], sun=(0.3, 0.0, 1.0), image=4))
        directions = np.array([0, 0, 1, 0.5, 0.0, math.sqrt(0.75)], np.float32)
        v = vk.simulate_brf(directions, 1000)
        c = q.simulate_brf_cpu(cpu, directions, 1000)
        assert list(v) == ["brf", "_execution"]
        assert v["_execution"]["executor"] == "vulkan.ray_query.optical_brf"
        assert v["brf"].shape == (2, 2)
        assert np.allclose(v["brf"], c["brf"], rtol=2e-4)

    def test_failing_run_restores_the_sensor(self, vk):
        s = vk(SceneDescription(image=4, view_zenith_deg=10.0))
        before = s.sensor_config()
        with pytest.raises(ValueError, match="^Vulkan BRF observation directions must point upward$"):
            s.simulate_brf(np.array([0, 0, 1, 1, 0, 0], np.float32), 1000)
        after = s.sensor_config()
        assert after.keys() == before.keys()
        for key in before:
            assert np.array_equal(np.asarray(after[key]), np.asarray(before[key])), key

    def test_strided_directions(self, vk):
        s = vk(SceneDescription(ground=0.3, image=2))
        wide = np.zeros(6, np.float32)
        wide[::2] = [0.0, 0.0, 1.0]
        r = s.simulate_brf(wide[::2], 1000)["brf"]
        assert r[0, 0] == pytest.approx(0.3 / math.pi * TILE * TILE, rel=1e-4)

    @pytest.mark.parametrize("directions, photons, depth, error, message", [
        (np.zeros(0, np.float32), 10, 1, ValueError, "Vulkan BRF requires at least one observation direction"),
        (np.array([0, 0, 1], np.float32), 0, 1, ValueError, "Vulkan BRF photon count must be positive"),
        (np.array([0, 0, 1], np.float32), 10, 0, ValueError, "Vulkan BRF maximum path depth must be positive"),
        (np.zeros(3, np.float32), 10, 1, ValueError, "Vulkan BRF observation directions must be nonzero"),
        (np.zeros((1, 3), np.float32), 10, 1, ValueError, "directions must be a flat float3 array"),
    ])
    def test_refusals(self, vk, directions, photons, depth, error, message):
        with pytest.raises(error, match="^" + message + "$"):
            vk(SceneDescription(image=2)).simulate_brf(directions, photons, depth)


# --------------------------------------------------------------------------- flux and forward

SLAB = dict(ground=0.0, image=2)


class TestFlux:
    def test_energy_closes_with_media(self, vk):
        crown = Crown((2.0, 2.0, 1.0), (8.0, 8.0, 3.0), density=0.8, reflectance=0.3, transmittance=0.2)
        s = vk(SceneDescription(ground=0.2, sun=(0.3, 0.1, 1.0), crowns=[crown], image=2))
        r = s.simulate_flux(3, 3, 40000, 1, max_depth=64)
        incident = r["incident"][0]
        assert incident == pytest.approx(TILE * TILE * unit((0.3, 0.1, 1.0))[2], rel=1e-4)
        assert r["grid"].sum() + r["terrain"][0] + r["escaped"][0] == pytest.approx(incident, rel=0.01)
        assert r["grid_direct"].sum() + r["grid_diffuse"].sum() == pytest.approx(r["grid"].sum(), rel=1e-5)
        assert r["leaf"].shape == (s.n_primitives() + 1, 1)
        assert r["leaf"][-1, 0] == pytest.approx(r["grid"].sum(), rel=1e-5)  # only the medium absorbs in the grid

    @pytest.mark.parametrize("angle_type", [0, 1])
    @pytest.mark.parametrize("zenith", [0.0, 40.0, 70.0])
    def test_beers_law_through_a_black_slab(self, vk, angle_type, zenith):
        sun = (math.sin(math.radians(zenith)), 0.0, math.cos(math.radians(zenith)))
        crown = Crown((0.0, 0.0, 1.0), (TILE, TILE, 2.0), density=0.5, angle_type=angle_type)
        s = vk(SceneDescription(sun=sun, crowns=[crown], repetitions=40, **SLAB))
        n = 20000
        r = s.simulate_flux(1, 1, n, 1, max_depth=8)
        transmitted = r["terrain"][0] / r["incident"][0]
        expected = math.exp(-projection(angle_type, zenith) * 0.5 / math.cos(math.radians(zenith)))
        assert transmitted == pytest.approx(expected, abs=4 * math.sqrt(expected * (1 - expected) / n) + 1e-3)

    def test_layout_keys_and_execution(self, vk):
        s = vk(SceneDescription(bands=2, ground=[0.2, 0.4], sky=[0.1, 0.1], image=2))
        r = s.simulate_flux(4, 2, 4000, 2, prob_sun=0.7, decompose=True)
        assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "leaf",
                           "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
        assert r["downwelling"].shape == (2, 4, 2) and r["downwelling"].dtype == np.float32
        assert r["_execution"] == {"backend": "vulkan", "workflow": "optical_flux",
                                   "executor": "vulkan.ray_query.optical_flux", "native": True}
        # Without media the host closes the balance: sun and sky over the tile.
        assert r["incident"] == pytest.approx(TILE * TILE * (1.0 + math.pi * 0.1), rel=1e-6)
        # Downwelling (every photon reaches the ground once) within Monte Carlo error.
        assert r["downwelling"].sum(axis=(0, 1)) == pytest.approx(r["incident"], rel=0.05)

    @pytest.mark.parametrize("args, error, message", [
        ((0, 1, 10, 1), ValueError, "Vulkan flux grid dimensions must be positive"),
        ((1, 1, 0, 1), ValueError, "Vulkan flux photon count must be positive"),
        ((1, 1, 2 ** 32, 1), ValueError, "Vulkan flux currently supports at most 2^32-1 photons per run"),
        ((1, 1, 10, 2), ValueError, "Vulkan flux band count must match the built scene"),
        ((65536, 32768, 10, 1), OverflowError, "flux grid element count exceeds signed device index range"),
    ])
    def test_refusals(self, vk, args, error, message):
        with pytest.raises(error, match="^" + message.replace("^", r"\^") + "$"):
            vk(SceneDescription(image=2)).simulate_flux(*args)

    def test_mends_material_and_sky_spectra(self, vk):
        s = vk(SceneDescription(image=2))
        s.set_sky(1000)
        with pytest.raises(IndexError, match="^Vulkan: sky spectrum is outside the spectral parameter buffer$"):
            s.simulate_flux(1, 1, 10, 1)


class TestForward:
    def test_layer_absorption_agrees_with_cpu(self, q, both):
        crown = Crown((0.0, 0.0, 0.0), (TILE, TILE, 2.0), density=0.5, reflectance=0.2, transmittance=0.1)
        cpu, vk = both(SceneDescription(ground=0.2, sun=(0.2, 0.0, 1.0), crowns=[crown], image=2))
        heights = np.array([0.0, 0.5, 1.0, 1.5, 2.0], np.float32)
        n = 40000
        v = vk.simulate_forward_radiation(1, 1, heights, n, 1, per_leaf=True, terrain_instance_id=0)
        c = q.simulate_forward_cpu(cpu, 1, 1, layer_heights=heights, num_photons=n, num_bands=1, per_leaf=True,
                                   terrain_instance_id=0)
        assert list(v) == ["grid", "leaf", "terrain", "escaped", "incident", "grid_direct", "grid_diffuse",
                           "_execution"]
        assert v["grid"].shape == (4, 1, 1, 1)
        layers_v, layers_c = v["grid"].ravel(), c["grid"].ravel()
        # Each layer's share has a binomial-like spread over n photons.
        tol = 4.0 * np.sqrt(np.maximum(layers_c, layers_v) * v["incident"][0] / n) + 0.01 * layers_c
        assert np.all(np.abs(layers_v - layers_c) <= tol)
        total = v["grid"].sum() + v["terrain"][0] + v["escaped"][0]
        assert total == pytest.approx(v["incident"][0], rel=0.01)

    def test_strided_heights_and_refused_spectra(self, vk):
        s = vk(SceneDescription(ground=0.0, image=2))
        wide = np.array([0.0, 9.0, 0.5, 9.0, 1.0], np.float32)
        r = s.simulate_forward_radiation(1, 1, wide[::2], 1000, 1, terrain_instance_id=0)
        assert r["grid"].shape == (2, 1, 1, 1)
        assert r["terrain"][0] == pytest.approx(TILE * TILE, rel=1e-4)  # a black ground takes everything
        s.set_emitter(0, np.array([0, 0, 1], np.float32), 1000)
        with pytest.raises(IndexError, match="^Vulkan radiation-field sun spectrum is invalid$"):
            s.simulate_forward_radiation(1, 1, wide[::2], 10, 1)

    @pytest.mark.parametrize("kw, error, message", [
        (dict(layer_heights=np.array([0.0], np.float32)), ValueError, "Vulkan radiation-field grid is invalid"),
        (dict(layer_heights=np.array([0, 1, 1], np.float32)), ValueError,
         "Vulkan radiation-field layer heights must be strictly increasing"),
        (dict(num_photons=0), ValueError, r"Vulkan radiation-field photon count must be in \[1, 2\^32-1\]"),
        (dict(terrain_instance_id=1), IndexError, "Vulkan terrain instance id is invalid"),
        (dict(nx=65536, ny=32768), OverflowError, "flux grid element count exceeds signed device index range"),
        (dict(layer_heights=np.zeros((2, 2), np.float32)), ValueError, "layer_heights must be 1D"),
    ])
    def test_refusals(self, vk, kw, error, message):
        args = dict(nx=1, ny=1, layer_heights=np.array([0, 1], np.float32), num_photons=10, num_bands=1)
        args.update(kw)
        with pytest.raises(error, match="^" + message + "$"):
            vk(SceneDescription(image=2)).simulate_forward_radiation(**args)


# --------------------------------------------------------------------------- lidar

NADIR_PULSE = dict(pulse_origins=np.array([5.0, 5.0, 10.0], np.float32),
                   pulse_directions=np.array([0.0, 0.0, -1.0], np.float32), num_pulses=1)


# Boxes straddling the tile wall y = 10 (at x 4 to 6) and the wall x = 10 (at y 4 to 6).
STRADDLING_BOXES = [((4.0, 9.0, 0.0), (6.0, 11.0, 3.0)), ((9.0, 4.0, 0.0), (11.0, 6.0, 3.0))]
# Pulse origin, and the point where it meets the top face (z = 3) of a box.
WALL_PULSES = {
    "leaves across x, meets the copy of the box across y": ((8.0, 0.5, 10.0), (15.0, 0.5, 3.0)),
    "leaves across y, meets the copy of the box across x": ((0.5, 8.0, 10.0), (0.5, 15.0, 3.0)),
    "stays in the tile": ((5.0, 6.0, 10.0), (5.0, 9.5, 3.0)),
    "crosses the wall y = 10 inside the box": ((5.0, 8.5, 5.0), (5.0, 9.5, 3.0)),
}


class TestLidar:
    def test_direct_point_at_range_10(self, q, both):
        cpu, vk = both(SceneDescription(ground=0.4, image=2))
        v = vk.simulate_lidar(**NADIR_PULSE, direct_mode=True)
        c = q.simulate_lidar_cpu(cpu, **NADIR_PULSE, direct_mode=True)
        assert v["num_returns"] == 1 and v["points"].shape == (1, 8)
        assert v["_execution"]["executor"] == "vulkan.ray_query.lidar_point_cloud"
        assert np.allclose(v["points"], c["points"], rtol=1e-5)
        assert v["points"][0, 6] == pytest.approx(10.0)
        assert v["points"][0, 3] == pytest.approx(0.4 * 1.0 * 0.1 / 100.0 / math.pi, rel=1e-5)

    def test_waveform_keeps_the_pulse_energy(self, q, both):
        cpu, vk = both(SceneDescription(ground=0.4, image=2))
        v = vk.simulate_lidar(**NADIR_PULSE, beam_samples_per_dim=4)
        c = q.simulate_lidar_cpu(cpu, **NADIR_PULSE, beam_samples_per_dim=4)
        assert v["waveform"].shape == c["waveform"].shape == (1, 667, 1)
        assert v["_execution"]["executor"] == "vulkan.ray_query.lidar_waveform"
        assert v["waveform"].sum() == pytest.approx(0.4 * 0.1 / (100.0 * math.pi), rel=1e-3)
        assert np.allclose(v["waveform"], c["waveform"], rtol=1e-3, atol=1e-9)

    def test_volume_echoes_precede_an_attenuated_ground_echo(self, q, both):
        crown = Crown((0.0, 0.0, 3.0), (TILE, TILE, 5.0), density=0.3, reflectance=0.4, transmittance=0.3)
        cpu, vk = both(SceneDescription(ground=0.4, crowns=[crown], image=2))
        v = vk.simulate_lidar(**NADIR_PULSE, beam_samples_per_dim=2)
        c = q.simulate_lidar_cpu(cpu, **NADIR_PULSE, beam_samples_per_dim=2)
        assert np.allclose(v["waveform"], c["waveform"], rtol=2e-3, atol=1e-9)
        ranges = v["points"][:, 6]
        assert ranges.min() < 7.5 and ranges.max() > 9.5  # volume (ranges 5 to 7) and ground (10)
        ground = v["waveform"][0, 60:75, 0].sum()
        assert 0.0 < ground < 0.4 * 0.1 / (100.0 * math.pi)

    def test_zero_samples_per_side_is_the_central_ray(self, vk):
        s = vk(SceneDescription(ground=0.4, image=2))
        a = s.simulate_lidar(**NADIR_PULSE, beam_samples_per_dim=0)
        b = s.simulate_lidar(**NADIR_PULSE, beam_samples_per_dim=-1)
        assert np.array_equal(a["waveform"], b["waveform"])
        assert a["waveform"].sum() > 0.0

    @pytest.mark.parametrize("kw, message", [
        (dict(num_pulses=0, pulse_origins=np.zeros(0, np.float32), pulse_directions=np.zeros(0, np.float32)),
         "Vulkan LiDAR num_pulses must be positive"),
        (dict(num_wavelengths=0), "Vulkan LiDAR num_wavelengths must be positive"),
        (dict(range_resolution=0.0), "Vulkan LiDAR range_resolution must be positive"),
        (dict(min_range=5.0, max_range=5.0), "Vulkan LiDAR max_range must exceed min_range"),
        (dict(pulse_fwhm_ns=0.0), "LiDAR pulse_fwhm_ns must be positive and finite"),
        (dict(beam_half_angle_rad=2.0), r"LiDAR beam_half_angle_rad must lie within \[0, pi/2\)"),
        (dict(range_resolution=1e-9, max_range=1000.0), "LiDAR range bin count exceeds signed 32-bit indexing"),
        (dict(pulse_origins=np.zeros((1, 3), np.float32)),
         r"pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 values"),
    ])
    def test_refusals(self, vk, kw, message):
        args = dict(NADIR_PULSE)
        args.update(kw)
        with pytest.raises(ValueError, match="^" + message + "$"):
            vk(SceneDescription(image=2)).simulate_lidar(**args)

    @pytest.mark.parametrize("turbid", [False, True], ids=["boxes", "crowns"])
    def test_beams_go_on_across_the_tile_walls(self, q, both, turbid):
        """Boxes (or crowns) straddling the walls; slanted pulses, each listed
        with where it meets a top face in the repeated scene: past the wall it
        leaves through, that is a periodic copy of the straddling object."""
        if turbid:
            objects = dict(crowns=[Crown((lo[0], lo[1], 1.0), hi, density=0.5, reflectance=0.4, transmittance=0.3)
                                   for lo, hi in STRADDLING_BOXES])
        else:
            objects = dict(trunks=STRADDLING_BOXES, trunk_reflectance=0.5)
        cpu, vk = both(SceneDescription(ground=0.3, image=2, **objects))
        ends = np.float32([end for _, end in WALL_PULSES.values()])
        origins = np.float32([origin for origin, _ in WALL_PULSES.values()])
        ranges = np.linalg.norm(ends - origins, axis=1)
        directions = (ends - origins) / ranges[:, None]
        args = dict(pulse_origins=origins.ravel(), pulse_directions=directions.ravel(), num_pulses=len(origins))

        def by_pulse(r):
            return r["points"][np.argsort(r["points"][:, 7], kind="stable")]

        v = by_pulse(vk.simulate_lidar(**args, direct_mode=True))
        c = by_pulse(q.simulate_lidar_cpu(cpu, **args, direct_mode=True))
        assert np.array_equal(v[:, 7], np.arange(len(origins)))
        np.testing.assert_allclose(v[:, 6], ranges, rtol=1e-5)
        np.testing.assert_allclose(v[:, :3], ends, atol=1e-4)  # along the pulse, past the walls
        np.testing.assert_allclose(v, c, rtol=1e-5, atol=1e-6)

        v = vk.simulate_lidar(**args, beam_samples_per_dim=2)
        c = q.simulate_lidar_cpu(cpu, **args, beam_samples_per_dim=2)
        assert np.allclose(v["waveform"], c["waveform"], rtol=2e-3, atol=1e-9)
        assert np.array_equal(v["points"][:, [4, 5, 7]], c["points"][:, [4, 5, 7]])
        np.testing.assert_allclose(v["points"], c["points"], rtol=2e-3, atol=1e-9)
        first = v["points"][v["points"][:, 4] == 1]
        assert np.array_equal(first[:, 7], np.arange(len(origins)))
        # The echo of the top face lies in its bin; a volume's rises behind it.
        resolution = 0.15
        lo = ranges - resolution
        hi = ranges + (4.0 * resolution if turbid else resolution)
        assert np.all((first[:, 6] >= lo) & (first[:, 6] <= hi))
        before = np.arange(v["waveform"].shape[1]) * resolution < (ranges[:, None] - 1.5)
        assert np.all(v["waveform"][before, 0] == 0.0)

    def test_strided_pulse_arrays(self, vk):
        s = vk(SceneDescription(ground=0.4, image=2))
        wide = np.zeros(6, np.float32)
        wide[::2] = [5.0, 5.0, 10.0]
        r = s.simulate_lidar(wide[::2], NADIR_PULSE["pulse_directions"], 1, direct_mode=True)
        assert r["points"][0, 6] == pytest.approx(10.0)
