import numpy as np
import pytest

from optical_scenes import Crown, make_scene, nadir_camera

TILE = 10.0
INCIDENT = TILE * TILE  # unit irradiance from a zenith sun on a 10 x 10 tile


class TestEnergy:
    @pytest.mark.parametrize("rho", [0.0, 0.3, 0.8])
    def test_ground_tile_closes_exactly(self, q, rho):
        # Every photon arrives at the ground once and leaves it with rho of its energy.
        r = q.simulate_flux_cpu(make_scene(q, ground=rho), 4, 2, 50000, 1)
        assert r["downwelling"].sum() == pytest.approx(INCIDENT, rel=1e-5)
        assert r["upwelling"].sum() == pytest.approx(rho * INCIDENT, rel=1e-5)
        # The sun photons are spread evenly over the columns.
        assert r["downwelling"] == pytest.approx(np.full((2, 4, 1), INCIDENT / 8), rel=0.05)

    def test_sun_and_sky_parts(self, q):
        s = make_scene(q, ground=0.5, sky=0.2)
        r = q.simulate_flux_cpu(s, 2, 2, 200000, 1, prob_sun=0.6, decompose=True)
        assert list(r)[:4] == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
        total = r["downwelling"].sum()
        assert r["downwelling_direct"].sum() + r["downwelling_diffuse"].sum() == pytest.approx(total, rel=1e-6)
        # Sun: 1 per unit area; sky: pi L from the whole hemisphere.
        assert r["downwelling_direct"].sum() == pytest.approx(INCIDENT, rel=0.02)
        assert r["downwelling_diffuse"].sum() == pytest.approx(np.pi * 0.2 * INCIDENT, rel=0.02)
        assert r["upwelling"].sum() == pytest.approx(0.5 * total, rel=1e-5)

    def test_media_absorbed_escaped_and_terrain_close(self, q):
        crown = Crown((2, 2, 1), (8, 8, 4), density=0.8, reflectance=0.3, transmittance=0.2)
        s = make_scene(q, ground=0.2, sun=(0.3, 0.1, 1.0), crowns=[crown])
        r = q.simulate_flux_cpu(s, 3, 3, 300000, 1, max_depth=100)
        incident = r["incident"][0]
        assert incident == pytest.approx(INCIDENT * s_cos((0.3, 0.1, 1.0)), rel=1e-4)
        absorbed = r["grid"].sum()
        closure = absorbed + r["terrain"][0] + r["escaped"][0]
        assert closure == pytest.approx(incident, rel=0.01)
        assert r["grid_direct"].sum() + r["grid_diffuse"].sum() == pytest.approx(absorbed, rel=1e-6)
        assert r["grid_diffuse"].sum() == 0.0  # no sky
        # Leaf rows: no absorbing triangle besides the terrain, then the medium row.
        assert r["leaf"].shape == (s.n_primitives() + 1, 1)
        assert r["leaf"][:-1].sum() == 0.0
        assert r["leaf"][-1, 0] == pytest.approx(absorbed, rel=1e-6)
        assert 0.0 < r["terrain"][0] < incident


def s_cos(sun):
    d = np.asarray(sun, float)
    return d[2] / np.linalg.norm(d)


class TestResultLayout:
    def test_keys_shapes_and_execution(self, q):
        s = make_scene(q, bands=3, ground=[0.1, 0.2, 0.3])
        r = q.simulate_flux_cpu(s, 4, 2, 20000, 3)
        assert list(r) == ["downwelling", "upwelling", "_execution"]
        for key in ("downwelling", "upwelling"):
            assert r[key].shape == (2, 4, 3)
            assert r[key].dtype == np.float32
            assert r[key].flags.c_contiguous
        assert r["_execution"] == {"backend": "embree", "workflow": "optical_flux",
                                   "executor": "embree.cpu.optical_flux", "native": True}
        assert r["upwelling"].sum(axis=(0, 1)) == pytest.approx(INCIDENT * np.array([0.1, 0.2, 0.3]), rel=1e-5)

    def test_media_keys(self, q):
        s = make_scene(q, crowns=[Crown((0, 0, 1), (10, 10, 2), reflectance=0.1)])
        r = q.simulate_flux_cpu(s, 2, 2, 20000, 1, decompose=True)
        assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse", "grid", "leaf",
                           "terrain", "escaped", "incident", "grid_direct", "grid_diffuse", "_execution"]
        assert r["grid"].shape == (2, 2, 1)
        assert r["terrain"].shape == (1,)


class TestRun:
    def test_progress_after_each_batch(self, q):
        s = make_scene(q)
        calls = []
        q.simulate_flux_cpu(s, 1, 1, 2500000, 1, max_depth=1, progress=lambda *a: calls.append(a))
        assert [c[:2] for c in calls] == [(1000000, 2500000), (2000000, 2500000), (2500000, 2500000)]
        times = [c[2] for c in calls]
        assert times == sorted(times)

    def test_progress_exception_propagates(self, q):
        def fail(*_):
            raise KeyError("stop")

        with pytest.raises(KeyError):
            q.simulate_flux_cpu(make_scene(q), 1, 1, 1000, 1, progress=fail)

    def test_console_line_and_depth_override(self, q, capfd, monkeypatch):
        s = make_scene(q, ground=0.5)
        monkeypatch.setenv("QARO_MAX_DEPTH", "1")
        r = q.simulate_flux_cpu(s, 2, 3, 1000, 1, max_bounces=2)
        out = capfd.readouterr().out
        assert "[CPU flux] QARO_MAX_DEPTH=1\n" in out
        assert "Forward flux (CPU): 1000 photons, grid 2x3, 1 bands, max_bounces_record=2," in out
        # With one scattering event allowed the reflected photons are never traced on.
        assert r["downwelling"].sum() == pytest.approx(INCIDENT, rel=1e-5)
        assert r["upwelling"].sum() == 0.0
        for value in ("0", "-3", "abc"):
            monkeypatch.setenv("QARO_MAX_DEPTH", value)
            q.simulate_flux_cpu(s, 1, 1, 10, 1)
            assert "QARO_MAX_DEPTH" not in capfd.readouterr().out

    def test_bounded_recording(self, q):
        # Two reflecting layers: with max_bounces=1 only the first arrival counts.
        s = make_scene(q, ground=0.5, crowns=[Crown((0, 0, 1), (10, 10, 2), density=2.0, reflectance=0.5)])
        one = q.simulate_flux_cpu(s, 1, 1, 50000, 1, max_bounces=1)
        every = q.simulate_flux_cpu(s, 1, 1, 50000, 1)
        assert one["downwelling"].sum() == pytest.approx(INCIDENT, rel=1e-4)
        assert every["downwelling"].sum() > 1.2 * INCIDENT


class TestArgumentChecks:
    @pytest.mark.parametrize("args, error, message", [
        ((0, 1, 10, 1), ValueError, "flux grid dimensions and band count must be positive"),
        ((1, -1, 10, 1), ValueError, "flux grid dimensions and band count must be positive"),
        ((1, 1, 10, 0), ValueError, "flux grid dimensions and band count must be positive"),
        ((65536, 65536, 10, 1), OverflowError, "flux grid element count exceeds signed device index range"),
        ((1, 1, 0, 1), ValueError, "Embree flux photon count must be positive"),
        ((1, 1, 10, 2), ValueError, "flux band count must match the scene's band count"),
    ])
    def test_refused(self, q, args, error, message):
        with pytest.raises(error, match=f"^{message}$"):
            q.simulate_flux_cpu(make_scene(q), *args)

    def test_extent_from_the_sensor(self, q):
        s = make_scene(q, tile=None, ground=0.5)
        with pytest.raises(ValueError, match="^flux scene extent must be at least the minimum normalized float$"):
            q.simulate_flux_cpu(s, 1, 1, 10, 1)
        nadir_camera(s, 10.0)
        r = q.simulate_flux_cpu(s, 1, 1, 20000, 1)
        # Bounding-box emission: the unit sun over the 10 x 10 footprint.
        assert r["downwelling"].sum() == pytest.approx(INCIDENT, rel=1e-4)

    def test_unbuilt_scene(self, q):
        s = q.EmbreeSceneManager()
        s.set_repetitive(1, 1.0, 1.0)
        with pytest.raises(RuntimeError, match="build the scene"):
            q.simulate_flux_cpu(s, 1, 1, 10, 1)
