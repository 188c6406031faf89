"""Camera paths through optical turbid media (the media-aware backward path)."""
import numpy as np
import pytest

from optical_scenes import Crown, make_scene, nadir_camera

TILE = 10.0
RHO = 0.8
SLAB = dict(lo=(0, 0, 1), hi=(TILE, TILE, 3))  # 2 deep, filling the periodic tile


def slab(density, **kw):
    return Crown(SLAB["lo"], SLAB["hi"], density=density, **kw)


def planck(wavelength_nm, temperature):
    lam = wavelength_nm * 1e-9
    return 1.1910429723971884e-16 / (lam ** 5 * (np.exp(0.014387768775039337 / (temperature * lam)) - 1.0)) * 1e-9


def render(q, s, spp=64, **kw):
    nadir_camera(s, TILE, 16, 16)
    return q.simulate_cpu(s, spp=spp, **kw)


class TestEvents:
    @pytest.mark.parametrize("camera_height", [50.0, 2.0])  # above the crown, and inside it
    def test_camera_sees_medium_events(self, q, camera_height):
        s = make_scene(q, ground=0.2, crowns=[slab(0.5, reflectance=0.4, transmittance=0.3)])
        camera = np.array([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, camera_height], np.float32)
        s.set_sensor(0, 8, 8, TILE, TILE, camera)
        r = q.simulate_cpu(s, spp=16, outputs=("radiance", "event_aov", "scattering_order"), max_output_order=1)
        events = r["event_aov"]
        assert events["medium"].mean() > 0.0
        assert events["surface"].mean() > 0.0
        assert events["emission"].max() == 0.0
        total = sum(events[k] for k in ("surface", "medium", "environment", "emission"))
        assert total == pytest.approx(r["payload"], rel=1e-5, abs=1e-7)
        assert r["scattering_order"].sum(axis=0) == pytest.approx(r["payload"], rel=1e-5, abs=1e-7)
        assert r["_execution"]["executor"] == "embree.cpu.optical_backward"

    def test_no_depth_no_radiance(self, q):
        s = make_scene(q, ground=RHO, crowns=[slab(0.5, reflectance=0.5)])
        assert not render(q, s, spp=2, max_depth=0)["payload"].any()


class TestSlabTransmittance:
    """Black leaves over a Lambertian ground, sun at the zenith, nadir camera: a
    path reaches the ground with probability exp(-sigma h) and sees the sun
    through the slab; sigma = G LAD with G = 1/2 for spherical leaves."""

    def test_uncorrelated_paths(self, q):
        lad = 0.5
        s = make_scene(q, ground=RHO, crowns=[slab(lad)])
        image = render(q, s)["payload"]
        t = np.exp(-0.5 * lad * 2.0)
        n = image.size * 64
        assert image.mean() == pytest.approx(RHO / np.pi * t * t, rel=4 * np.sqrt((1 - t) / (t * n)))

    def test_exact_hotspot_shares_the_gaps(self, q):
        # With a leaf size the shadow ray retraces the camera ray's gaps: at the
        # exact retro-direction the sun is not attenuated a second time.
        lad = 0.5
        s = make_scene(q, ground=RHO, crowns=[slab(lad, leaf_length=0.05)])
        image = render(q, s)["payload"]
        t = np.exp(-0.5 * lad * 2.0)
        n = image.size * 64
        assert image.mean() == pytest.approx(RHO / np.pi * t, rel=4 * np.sqrt((1 - t) / (t * n)))

    def test_oblique_views_cross_the_tile_walls(self, q):
        lad = 0.5
        view = np.array([np.sin(np.radians(40.0)), 0.0, np.cos(np.radians(40.0))], np.float32)
        bare = make_scene(q, ground=RHO)
        crowned = make_scene(q, ground=RHO, crowns=[slab(lad)])
        for s in (bare, crowned):
            nadir_camera(s, TILE)
        ratio = q.simulate_brf_cpu(crowned, view, 1024 * 128)["brf"][0, 0] / \
            q.simulate_brf_cpu(bare, view, 1024 * 128)["brf"][0, 0]
        expected = np.exp(-0.5 * lad * 2.0 / view[2]) * np.exp(-0.5 * lad * 2.0)
        assert ratio == pytest.approx(expected, rel=0.03)


class TestLeafEmission:
    THICK = 20.0  # leaf area density: optical depth 20, every camera path meets a leaf near the top

    def test_thermal_from_instance_state(self, q):
        s = make_scene(q, ground=0.0, crowns=[slab(self.THICK)])
        s.set_thermal_mode(True, [10000.0])
        s.set_instance_turbid_thermal_state(np.array([0, 300], np.float32), np.array([0, 300], np.float32),
                                            np.array([0, 0.3], np.float32), np.array([1, 0.9], np.float32))
        r = render(q, s, spp=4, outputs=("radiance", "event_aov"))
        assert r["payload"] == pytest.approx(np.full((16, 16, 1), 0.9 * planck(10000.0, 300.0)), rel=1e-4)
        assert r["event_aov"]["emission"] == pytest.approx(r["payload"])

    @pytest.mark.parametrize("seen", ["leaves", "ground"])
    def test_band_without_wavelength_emits_nothing(self, q, seen):
        # Two bands, one wavelength: the second band is dark, leaves and surfaces alike.
        density = self.THICK if seen == "leaves" else 0.0
        s = make_scene(q, bands=2, ground=0.5, crowns=[slab(density)])
        s.set_thermal_mode(True, [10000.0])
        if seen == "leaves":
            s.set_instance_turbid_thermal_state(np.array([0, 300], np.float32), np.array([0, 300], np.float32),
                                                np.array([0, 0.3], np.float32), np.array([1, 0.9], np.float32))
            emissivity = 0.9
        else:
            s.set_primitive_temperatures(np.full(s.n_primitives(), 300.0, np.float32))
            emissivity = 0.5
        image = render(q, s, spp=2)["payload"]
        assert image[..., 0] == pytest.approx(np.full((16, 16), emissivity * planck(10000.0, 300.0)), rel=1e-4)
        assert not image[..., 1].any()

    @pytest.mark.parametrize("leaf_length, sunlit_share", [(0.0, 0.5), (0.05, 1.0)])
    def test_sunlit_and_shaded_leaves(self, q, leaf_length, sunlit_share):
        # In a thick canopy the probability that the first leaf met is sunlit is
        # E[exp(-sigma d)] = 1/2 for independent paths; at the exact hotspot the
        # camera ray's gaps are the sun's, so every first leaf is sunlit.
        s = make_scene(q, ground=0.0, crowns=[slab(self.THICK, leaf_length=leaf_length)])
        s.set_thermal_mode(True, [10000.0])
        s.set_instance_turbid_thermal_state(np.array([0, 320], np.float32), np.array([0, 290], np.float32),
                                            np.array([0, 0.0], np.float32), np.array([1, 1], np.float32))
        image = render(q, s, spp=32)["payload"]
        hot, cold = planck(10000.0, 320.0), planck(10000.0, 290.0)
        assert image.mean() == pytest.approx(sunlit_share * hot + (1 - sunlit_share) * cold, rel=0.01)

    def test_sif_only_from_instance_spectra(self, q):
        s = make_scene(q, bands=2, ground=0.0, crowns=[slab(self.THICK)])
        s.set_instance_sif_spectra(np.array([0.0, 0.25, 0.0, 0.5], np.float32), 2)  # band-major
        s.set_sif_only_mode(True)
        r = render(q, s, spp=2)
        assert r["payload"][..., 0] == pytest.approx(np.full((16, 16), 0.25), rel=1e-6)
        assert r["payload"][..., 1] == pytest.approx(np.full((16, 16), 0.5), rel=1e-6)

    @pytest.mark.parametrize("leaf_length, expected", [(0.0, 0.3), (0.05, 0.3 + 0.4 * 0.5)])
    def test_sif_source_fields_with_direct_sun_correction(self, q, leaf_length, expected):
        # One cell and one orientation bin per instance: a leaf emits the joint
        # field's value plus the direct-joint part times the hotspot's extra sun,
        # hotspot - exp(-tau) = 1 - exp(-sigma d) at the exact retro-direction,
        # 1/2 on average over the first leaves of a thick canopy.
        s = make_scene(q, ground=0.0, crowns=[slab(self.THICK, leaf_length=leaf_length)])
        f32 = lambda *v: np.array(v, np.float32)
        s.set_instance_sif_spectra(f32(0.0, 0.1), 1)
        s.set_instance_sif_source_fields(f32(0, 0), f32(0, 0), f32(0, 0.3), f32(0, 0.4), f32(0, 0, 0, 0, 0, 1),
                                         f32(TILE, TILE, 1, TILE, TILE, 3), np.ones(6, np.int32), 1, 1, 1, 1)
        s.set_sif_only_mode(True)
        image = render(q, s, spp=32)["payload"]
        assert image.mean() == pytest.approx(expected, rel=0.01)
