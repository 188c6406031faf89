"""CPU backward renderer (simulate_cpu) and BRF run (simulate_brf_cpu): physics and failure handling."""
import math

import numpy as np
import pytest

NADIR_CAMERA = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20], np.float32)  # looks down -z from z = 20


def planck(wavelength_nm, temperature):
    lam = wavelength_nm * 1e-9
    return 1.1910429723971884e-16 / (lam ** 5 * (math.exp(0.014387768775039337 / (temperature * lam)) - 1)) * 1e-9


def ground_scene(q, reflectance=(0.3, 0.6), sun=(0.0, 0.0, 1.0), sky=None, size=10, image=8):
    """Ground [0, size]^2 with a Lambertian material, unit sun, optional uniform sky, nadir camera."""
    s = q.EmbreeSceneManager()
    g = q.make_ground_plane(size / 2, size / 2)
    s.add_mesh(g["vertices"] + np.float32([size / 2, size / 2, 0]), g["normals"], g["indices"], 0)
    s.add_instance(0)
    bands = len(reflectance)
    s.set_num_bands(bands)
    table = list(reflectance) + [1.0] * bands + list(sky or [0.0] * bands)
    s.upload_spectral_params(np.array(table, np.float32))
    s.add_material(0, 0)
    s.set_emitter(0, np.array(sun, np.float32), bands)
    if sky:
        s.set_sky(2 * bands)
    s.set_sensor(0, image, image, size, size, NADIR_CAMERA)
    s.build()
    return s


def add_tree_row(q, s, material, n=3):
    """A few box-like crowns (icospheres) over the ground, for multiple scattering."""
    sphere = q.make_sphere(1.0, [0, 0, 0], 1)
    mesh = s.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], material)
    for i in range(n):
        s.add_instance(mesh, 2 + 3 * i, 5, 2.5)
    s.build()


def test_lambertian_ground_under_zenith_sun(q):
    s = ground_scene(q)
    img = q.simulate_cpu(s, spp=2, max_depth=5)["payload"]
    assert img.shape == (8, 8, 2) and img.dtype == np.float32
    assert np.allclose(img[..., 0], 0.3 / np.pi, rtol=1e-6)
    assert np.allclose(img[..., 1], 0.6 / np.pi, rtol=1e-6)


def test_lambertian_ground_with_uniform_sky(q):
    # The cosine-sampled bounce carries exactly rho, so the sky adds rho * L_sky without noise.
    s = ground_scene(q, sky=[0.5, 0.25])
    img = q.simulate_cpu(s, spp=3, max_depth=2)["payload"]
    assert np.allclose(img[..., 0], 0.3 / np.pi + 0.3 * 0.5, rtol=1e-6)
    assert np.allclose(img[..., 1], 0.6 / np.pi + 0.6 * 0.25, rtol=1e-6)
    # One interaction: the bounce is sampled but never traced.
    one = q.simulate_cpu(s, spp=1, max_depth=1)["payload"]
    assert np.allclose(one[..., 0], 0.3 / np.pi, rtol=1e-6)
    assert not q.simulate_cpu(s, spp=1, max_depth=0)["payload"].any()


def test_oblique_sun_follows_cosine(q):
    theta = np.radians(60)
    s = ground_scene(q, sun=(np.sin(theta), 0.0, np.cos(theta)))
    img = q.simulate_cpu(s, spp=1, max_depth=3)["payload"]
    assert np.allclose(img[..., 0], 0.3 / np.pi * 0.5, rtol=1e-5)


class TestThermal:
    def emitter_scene(self, q, emissivity, temperatures=(0.0, 0.0, 0.0)):
        s = ground_scene(q, reflectance=(emissivity,))
        s.clear_for_reuse()
        s.set_num_bands(1)
        s.upload_spectral_params(np.array([emissivity, 0.0], np.float32))
        s.add_material(0, 0, [0.0, 0.0, *temperatures])
        s.set_thermal_mode(True, [10000.0])
        return s

    def test_blackbody_gives_planck_radiance(self, q):
        s = self.emitter_scene(q, 1.0, (300.0, 0.0, 0.0))
        img = q.simulate_cpu(s, spp=2)["payload"]
        assert np.allclose(img, planck(10000.0, 300.0), rtol=1e-5)

    def test_grey_surface_emits_emissivity_times_planck(self, q):
        s = self.emitter_scene(q, 0.9, (280.0, 0.0, 0.0))
        events = q.simulate_cpu(s, spp=2, outputs=["event_aov"])["event_aov"]
        assert np.allclose(events["emission"], 0.9 * planck(10000.0, 280.0), rtol=1e-5)

    def test_sunlit_and_shaded_temperatures(self, q):
        # Sunlit 300 K and shaded 290 K; a roof over half the ground shades it.
        s = self.emitter_scene(q, 1.0, (0.0, 300.0, 290.0))
        roof = s.add_mesh(np.array([[0, 0, 8], [5, 0, 8], [5, 10, 8], [0, 10, 8]], np.float32),
                          np.zeros((0, 3), np.float32), np.array([[0, 2, 1], [0, 3, 2]]), 1)
        s.add_material(5, 1)  # scatters and emits nothing; a second material for the roof
        s.add_instance(roof)
        s.set_emitter(0, np.array([0, 0, 1], np.float32), 0)
        s.set_sensor(0, 8, 8, 10, 10, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5], np.float32))  # below the roof
        s.build()
        img = q.simulate_cpu(s, spp=1)["payload"][..., 0]
        assert np.allclose(img[:, :4], planck(10000.0, 290.0), rtol=1e-5)
        assert np.allclose(img[:, 4:], planck(10000.0, 300.0), rtol=1e-5)

    def test_primitive_temperatures_win_while_they_match(self, q):
        s = self.emitter_scene(q, 1.0, (300.0, 0.0, 0.0))
        n = s.n_primitives()
        s.set_primitive_temperatures(np.full(n, 250.0))
        assert np.allclose(q.simulate_cpu(s, spp=1)["payload"], planck(10000.0, 250.0), rtol=1e-5)
        s.set_primitive_temperatures(np.zeros(n))
        assert not q.simulate_cpu(s, spp=1)["payload"].any()
        s.set_primitive_temperatures(np.full(n, 250.0))
        s.add_instance(0, 100, 100)  # stale: the list no longer matches the primitives
        s.build()
        assert np.allclose(q.simulate_cpu(s, spp=1)["payload"], planck(10000.0, 300.0), rtol=1e-5)

    def test_missing_wavelengths_are_refused(self, q):
        s = self.emitter_scene(q, 1.0, (300.0, 0.0, 0.0))
        s.set_thermal_mode(True, [])
        with pytest.raises(ValueError, match=r"^thermal emission needs one band wavelength per band \(1 bands, 0 wavelengths\)$"):
            q.simulate_cpu(s, spp=1)


class TestSif:
    def sif_scene(self, q, bands=2):
        s = ground_scene(q, reflectance=(0.3,) * bands)
        s.set_sif_only_mode(True)
        return s

    def test_primitive_spectra_are_emitted(self, q):
        s = self.sif_scene(q)
        n = s.n_primitives()
        s.set_primitive_sif_spectra(np.concatenate([np.full(n, 0.01), np.full(n, 0.02)]), 2)
        img = q.simulate_cpu(s, spp=1)["payload"]
        assert np.allclose(img[..., 0], 0.01) and np.allclose(img[..., 1], 0.02)

    def test_mismatched_or_stale_spectra_emit_nothing(self, q):
        s = self.sif_scene(q)
        n = s.n_primitives()
        s.set_primitive_sif_spectra(np.full(n, 0.01), 1)  # one SIF band, two scene bands
        assert not q.simulate_cpu(s, spp=1)["payload"].any()
        s.set_primitive_sif_spectra(np.full(2 * n, 0.01), 2)
        s.add_instance(0, 0, 0, -1)  # spectra no longer cover every primitive
        s.build()
        assert not q.simulate_cpu(s, spp=1)["payload"].any()


def test_layers_sum_to_radiance(q):
    s = ground_scene(q, sky=[0.2, 0.1], sun=(0.3, 0.2, 0.9))
    # The ground, sun and sky blocks, then a leaf (front and back reflectance, transmittance).
    s.upload_spectral_params(np.float32([0.3, 0.6, 1, 1, 0.2, 0.1, 0.3, 0.3, 0.3, 0.3, 0.2, 0.2]))
    s.add_material(13, 6, [0.3, 0.2])
    add_tree_row(q, s, 1)
    r = q.simulate_cpu(s, spp=4, max_depth=8, outputs=["event_aov", "scattering_order", "standard_error"],
                       max_output_order=1)
    L = r["payload"].astype(np.float64)
    events = sum(r["event_aov"][k].astype(np.float64) for k in ("surface", "medium", "environment", "emission"))
    assert np.allclose(events, L, rtol=1e-5, atol=1e-7)
    assert r["scattering_order"].shape == (3, 8, 8, 2)
    assert np.allclose(r["scattering_order"].sum(axis=0, dtype=np.float64), L, rtol=1e-5, atol=1e-7)
    assert r["scattering_order"][2].any()  # second and higher orders reach the last layer
    zero = q.simulate_cpu(s, spp=2, outputs=["scattering_order"], max_output_order=0)
    assert zero["scattering_order"].shape[0] == 2
    assert list(r) == ["payload", "standard_error", "event_aov", "scattering_order", "_execution"]
    assert r["_execution"] == {"backend": "embree", "workflow": "optical_backward",
                               "executor": "embree.cpu.optical_backward", "native": True}


def test_standard_error(q):
    s = ground_scene(q, sky=[0.2, 0.1], sun=(0.3, 0.2, 0.9))
    add_tree_row(q, s, 0)
    one = q.simulate_cpu(s, spp=1, outputs=["standard_error"])
    assert not one["standard_error"].any()
    many = q.simulate_cpu(s, spp=16, outputs=["standard_error"])
    assert many["standard_error"].max() > 0 and many["standard_error"].min() >= 0


def test_sun_disc_seen_by_camera(q):
    s = ground_scene(q)
    s.set_sensor(1, 3, 3, 1, 1, np.array([1, 0, 0, 5, 0, -1, 0, 5, 0, 0, -1, 1], np.float32), fov=0.05)
    r = q.simulate_cpu(s, spp=1, outputs=["event_aov", "scattering_order"])
    sun = np.float32(1.0 / 6.794e-05)  # divided in double, rounded once to f32
    assert np.array_equal(r["payload"][1, 1], [sun, sun])
    assert np.array_equal(r["event_aov"]["environment"][1, 1], [sun, sun])
    assert np.array_equal(r["scattering_order"][0, 1, 1], [sun, sun])


def test_fisheye_corners_stay_black(q):
    s = ground_scene(q, sky=[1.0, 1.0])
    s.set_sensor(4, 16, 16, 1, 1, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 0.5], np.float32), fov=180)
    img = q.simulate_cpu(s, spp=1)["payload"]
    assert not img[0, 0].any() and img[8, 8].all()


def test_periodic_tile_alignment(q):
    s = ground_scene(q)
    s.set_sensor(0, 4, 4, 2, 2, np.array([1, 0, 0, 27, 0, 1, 0, -13, 0, 0, 1, 20], np.float32))
    assert not q.simulate_cpu(s, spp=1)["payload"].any()  # outside the only tile
    s.set_repetitive(0, 10, 10)
    assert not q.simulate_cpu(s, spp=1)["payload"].any()  # no repetition: still outside
    s.set_repetitive(1, 10, 10)
    assert np.allclose(q.simulate_cpu(s, spp=1)["payload"][..., 0], 0.3 / np.pi, rtol=1e-6)


def test_terrain_following_camera(q):
    """An oblique orthographic view of a plateau at z = 5: following the terrain, each ray
    meets it above the point where it would have reached height 0."""
    s = q.EmbreeSceneManager()
    none = np.zeros((0, 3), np.float32)
    for x0, material in ((0, 0), (5, 1)):
        quad = np.array([[x0, 0, 5], [x0 + 5, 0, 5], [x0 + 5, 10, 5], [x0, 10, 5]], np.float32)
        s.add_mesh(quad, none, np.array([[0, 1, 2], [0, 2, 3]]), material)
        s.add_instance(material)
    s.upload_spectral_params(np.array([0.3, 0.6, 1.0], np.float32))
    s.add_material(0, 0)
    s.add_material(0, 1)
    s.set_emitter(0, np.array([0, 0, 1.0]), 2)
    s.build()
    r = np.float32(np.sqrt(0.5))
    # Looks along (1, 0, -1) / sqrt 2 and reaches height 0 at x = 6.
    camera = np.array([r, 0, -r, 6 - 20 * r, 0, 1, 0, 5, r, 0, r, 20 * r], np.float32)
    s.set_sensor(0, 2, 2, 0.2, 0.2, camera)
    assert np.allclose(q.simulate_cpu(s, spp=1)["payload"], 0.3 / np.pi, rtol=1e-5)  # meets x = 1
    s.set_sensor(0, 2, 2, 0.2, 0.2, camera, terrain_following=True)
    assert np.allclose(q.simulate_cpu(s, spp=1)["payload"], 0.6 / np.pi, rtol=1e-5)  # meets x = 6
    s.set_sensor(1, 2, 2, 0.2, 0.2, camera, fov=1, terrain_following=True)
    assert np.allclose(q.simulate_cpu(s, spp=1)["payload"], 0.3 / np.pi, rtol=1e-5)  # perspective: no effect


class TestRunFailures:
    @pytest.mark.parametrize("spp", [0, -1])
    def test_spp_must_be_positive(self, q, spp):
        with pytest.raises(ValueError, match="^Embree backward spp must be at least 1$"):
            q.simulate_cpu(ground_scene(q), spp=spp)

    def test_unbuilt_scene(self, q):
        with pytest.raises(RuntimeError, match="^Embree: build the scene before running$"):
            q.simulate_cpu(q.EmbreeSceneManager(), spp=1)

    @staticmethod
    def extra_instance(s, material):
        s.add_mesh(np.eye(3, dtype=np.float32), np.zeros((0, 3)), np.array([[0, 1, 2]]), material)
        s.add_instance(1)
        s.build()

    @pytest.mark.parametrize("change, message", [
        (lambda s: TestRunFailures.extra_instance(s, 5),
         r"^instance 1 uses material 5, which is not in the scene's 1 materials$"),
        (lambda s: (s.add_material(1, 3), TestRunFailures.extra_instance(s, 1)),
         r"^material 1 spectral block \[3, 11\) lies outside the spectral table of 6 values$"),
        (lambda s: s.set_emitter(0, np.array([0, 0, 1.0]), 5),
         r"^emitter spectral block \[5, 7\) lies outside the spectral table of 6 values$"),
        (lambda s: s.set_directional_sky(0),
         r"^tabulated sky spectral block \[0, 1024\) lies outside the spectral table of 6 values$"),
        (lambda s: s.set_num_bands(5),
         r"^emitter spectral block \[2, 7\) lies outside the spectral table of 6 values$"),
        (lambda s: s.set_num_bands(0), r"^Embree scene band count must be positive$"),
    ])
    def test_tables_are_checked_before_the_run(self, q, change, message):
        s = ground_scene(q)
        change(s)
        with pytest.raises(ValueError, match=message):
            q.simulate_cpu(s, spp=1)

    def test_raising_progress_reaches_python(self, q):
        class Stop(Exception):
            pass

        calls = []

        def progress(done, total, elapsed):
            calls.append((done, total, elapsed))
            if done == 2:
                raise Stop("halt")

        s = ground_scene(q, image=64)
        with pytest.raises(Stop, match="^halt$"):
            q.simulate_cpu(s, spp=50, progress=progress)
        assert [c[:2] for c in calls] == [(1, 50), (2, 50)]
        assert all(isinstance(c[2], float) and c[2] >= 0 for c in calls)
        # The scene is usable afterwards and the workers are gone.
        assert np.allclose(q.simulate_cpu(s, spp=1)["payload"][..., 0], 0.3 / np.pi, rtol=1e-6)

    def test_non_callable_progress(self, q):
        with pytest.raises(TypeError):
            q.simulate_cpu(ground_scene(q), spp=2, progress=5)

    def test_progress_reports_every_pass(self, q):
        calls = []
        q.simulate_cpu(ground_scene(q), spp=5, progress=lambda *a: calls.append(a))
        assert [c[:2] for c in calls] == [(k, 5) for k in range(1, 6)]
        assert [c[2] for c in calls] == sorted(c[2] for c in calls)

    def test_progress_cannot_change_the_scene_it_renders(self, q):
        s = ground_scene(q)
        seen = []

        def progress(done, total, elapsed):
            seen.append(s.n_primitives())  # reading is fine
            s.build()

        with pytest.raises(RuntimeError, match="cannot be changed while a query or run on it is in progress"):
            q.simulate_cpu(s, spp=2, progress=progress)
        assert seen
        s.build()  # the lock was released

    @pytest.mark.parametrize("value, depth", [
        ("1", 1), (" +1 ", 1), ("0", None), ("-3", None), ("abc", None), ("", None), ("1x", None),
        ("4294967297", None), ("2147483648", None),
    ])
    def test_max_depth_override(self, q, capfd, monkeypatch, value, depth):
        s = ground_scene(q, sky=[0.5, 0.25])
        monkeypatch.setenv("QARO_MAX_DEPTH", value)
        img = q.simulate_cpu(s, spp=1, max_depth=16)["payload"]
        out = capfd.readouterr().out
        if depth is None:
            assert "QARO_MAX_DEPTH" not in out
            assert np.allclose(img[..., 0], 0.3 / np.pi + 0.15, rtol=1e-6)
        else:
            assert out == f"[CPU bwd] QARO_MAX_DEPTH={depth}\n"
            assert np.allclose(img[..., 0], 0.3 / np.pi, rtol=1e-6)


class TestBrf:
    def test_nadir_lambertian(self, q):
        s = ground_scene(q)
        r = q.simulate_brf_cpu(s, np.array([0, 0, 2.0]), 1000)
        assert list(r) == ["brf", "_execution"]
        assert r["_execution"] == {"backend": "embree", "workflow": "optical_brf", "executor": "embree.cpu.optical_brf",
                                   "native": True}
        # Mean radiance times the tile area and the view cosine.
        assert np.allclose(r["brf"], [[0.3 / np.pi * 100, 0.6 / np.pi * 100]], rtol=1e-5)

    def test_oblique_views_on_periodic_ground(self, q):
        s = ground_scene(q)
        s.set_repetitive(3, 10, 10)
        d = np.array([0.5, 0.0, np.sqrt(0.75), 0.0, -0.6, 0.8])
        r = q.simulate_brf_cpu(s, d, 1000)["brf"]
        # A camera ray that lands exactly on a tile wall may slip past the ground's edge:
        # at most a sample or two of the 16384.
        assert np.allclose(r[:, 0], 0.3 / np.pi * 100 * np.array([np.sqrt(0.75), 0.8]), rtol=2e-4)

    @pytest.mark.parametrize("directions, photons, depth, message", [
        (np.zeros((1, 3)), 10, 1, "directions must be a nonempty flat float3 array"),
        (np.zeros(0), 10, 1, "directions must be a nonempty flat float3 array"),
        (np.zeros(4), 10, 1, "directions must be a nonempty flat float3 array"),
        (np.array([0, 0, 1.0]), 0, 1, "BRF photon count and maximum depth must be positive"),
        (np.array([0, 0, 1.0]), 10, 0, "BRF photon count and maximum depth must be positive"),
        (np.array([0, 0, 1.0, 0, 0, 0]), 10, 1, "BRF observation directions must be nonzero"),
        (np.array([0, 0, 1.0, np.nan, 0, 1]), 10, 1, "BRF observation directions must be nonzero"),
        (np.array([0, 0, np.inf]), 10, 1, "BRF observation directions must be nonzero"),
        (np.array([1.0, 0, 0]), 10, 1, "BRF observation directions must point upward"),
    ])
    def test_refusals_keep_the_sensor(self, q, directions, photons, depth, message):
        s = ground_scene(q)
        before = s.sensor_config()
        with pytest.raises(ValueError) as e:
            q.simulate_brf_cpu(s, directions, photons, max_depth=depth)
        assert str(e.value) == message
        after = s.sensor_config()
        assert after["width"] == before["width"] and np.array_equal(after["camera_to_world"], before["camera_to_world"])

    def test_progress_and_samples_per_pixel(self, q):
        s = ground_scene(q)
        calls = []
        q.simulate_brf_cpu(s, np.tile([0, 0, 1.0], 3), 10000, progress=lambda *a: calls.append(a))
        assert [c[:2] for c in calls] == [(10000, 10000)] * 3  # 16 spp: 16384 paths per direction
        calls.clear()
        q.simulate_brf_cpu(s, np.array([0, 0, 1.0]), 200000, progress=lambda *a: calls.append(a))
        assert calls[0][:2] == (199680, 200000)  # 200000 // 1024 = 195 spp
        calls.clear()
        q.simulate_brf_cpu(s, np.array([0, 0, 1.0]), 10 ** 8, progress=lambda *a: calls.append(a))
        assert calls[0][:2] == (4096 * 1024, 10 ** 8)  # capped at 4096 spp

    def test_band_count_changed_by_progress(self, q):
        s = ground_scene(q)
        with pytest.raises(RuntimeError, match="^the scene's band count changed during the BRF run$"):
            q.simulate_brf_cpu(s, np.tile([0, 0, 1.0], 2), 10, progress=lambda *a: s.set_num_bands(1))
        assert s.sensor_config()["width"] == 8

    @pytest.mark.parametrize("scale", [1e30, 1e-30])  # squares that overflow or underflow in f32
    def test_direction_length_does_not_matter(self, q, scale):
        s = ground_scene(q)
        unit = q.simulate_brf_cpu(s, np.array([1.0, 0, 1.0]), 10, max_depth=2)["brf"]
        scaled = q.simulate_brf_cpu(s, np.array([scale, 0, scale], np.float32), 10, max_depth=2)["brf"]
        assert np.array_equal(scaled, unit)

    def test_non_callable_progress_restores_sensor(self, q):
        s = ground_scene(q)
        with pytest.raises(TypeError):
            q.simulate_brf_cpu(s, np.array([0, 0, 1.0]), 10, progress=3)
        assert s.sensor_config()["width"] == 8
