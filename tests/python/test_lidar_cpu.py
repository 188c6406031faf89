import numpy as np
import pytest

from optical_scenes import Crown, make_scene

RHO = 0.4
DOWN = np.array([5.0, 5.0, 10.0], np.float32), np.array([0.0, 0.0, -1.0], np.float32)  # range 10 to the ground


def lidar(q, s, origins=DOWN[0], directions=DOWN[1], **kw):
    return q.simulate_lidar_cpu(s, origins, directions, len(origins) // 3, **kw)


class TestDirectMode:
    def test_ground_return_at_range_10(self, q):
        r = lidar(q, make_scene(q, ground=RHO), direct_mode=True, pulse_energy=2.0, sensor_area=0.5)
        assert r["num_returns"] == 1
        assert r["points"].shape == (1, 8)
        x, y, z, intensity, number, count, rng, pulse = r["points"][0]
        assert (x, y, z) == pytest.approx((5.0, 5.0, 0.0))
        assert rng == pytest.approx(10.0)
        # E rho |d . n| A / (pi R^2)
        assert intensity == pytest.approx(2.0 * RHO * 0.5 / (np.pi * 100.0), rel=1e-6)
        assert (number, count, pulse) == (1.0, 1.0, 0.0)
        assert r["num_bins"] == 667
        assert r["waveform"].shape == (1, 667, 1)
        assert not r["waveform"].any()
        assert r["_execution"] == {"backend": "embree", "workflow": "lidar_point_cloud",
                                   "executor": "embree.cpu.lidar_point_cloud", "native": True}

    def test_misses_and_range_window(self, q):
        s = make_scene(q, ground=RHO, tile=None)  # a ground that does not repeat
        origins = np.array([5, 5, 10, 50, 50, 10, 5, 5, 10], np.float32)
        directions = np.array([0, 0, -1, 0, 0, -1, 0, 0, 1], np.float32)  # hit, miss (beside it), up
        r = lidar(q, s, origins, directions, direct_mode=True)
        assert r["num_returns"] == 1
        assert r["points"][0, 7] == 0.0
        assert lidar(q, s, direct_mode=True, max_range=9.9)["num_returns"] == 0
        assert lidar(q, s, direct_mode=True, min_range=10.5, max_range=20.0)["num_returns"] == 0


class TestWaveformMode:
    def test_ground_peak_at_the_matching_bin(self, q):
        r = lidar(q, make_scene(q, ground=RHO), beam_samples_per_dim=0)
        w = r["waveform"][0, :, 0]
        k = int(10.0 / np.float32(0.15))
        assert int(np.argmax(w)) == k
        # The pulse kernel spreads the return but keeps its energy.
        assert w.sum() == pytest.approx(RHO * 0.1 / (np.pi * 100.0), rel=1e-5)
        assert r["num_returns"] == 1
        x, y, z, intensity, number, count, rng, pulse = r["points"][0]
        assert rng == pytest.approx((k + 0.5) * 0.15)
        assert z == pytest.approx(10.0 - rng)
        assert intensity == pytest.approx(w[k])
        assert r["_execution"]["executor"] == "embree.cpu.lidar_waveform"
        assert r["_execution"]["workflow"] == "lidar_waveform"

    def test_default_beam_and_two_pulses(self, q):
        s = make_scene(q, ground=RHO)
        origins = np.array([5, 5, 10, 2, 3, 20], np.float32)
        directions = np.array([0, 0, -1, 0, 0, -1], np.float32)
        r = lidar(q, s, origins, directions)
        assert r["waveform"].shape == (2, 667, 1)
        assert r["waveform"].dtype == np.float32
        assert list(r) == ["waveform", "points", "num_bins", "num_returns", "_execution"]
        assert r["num_returns"] == 2
        assert list(r["points"][:, 7]) == [0.0, 1.0]  # ordered by pulse
        # A flat ground returns the same energy whatever the footprint sampling.
        assert r["waveform"][0].sum() == pytest.approx(RHO * 0.1 / (np.pi * 100.0), rel=1e-4)
        assert r["waveform"][1].sum() == pytest.approx(RHO * 0.1 / (np.pi * 400.0), rel=1e-4)

    def test_volume_returns_precede_the_ground(self, q):
        crown = Crown((0, 0, 4), (10, 10, 7), density=0.8, reflectance=0.45, transmittance=0.1)
        r = lidar(q, make_scene(q, ground=RHO, crowns=[crown]), beam_samples_per_dim=2, max_returns_per_pulse=10)
        w = r["waveform"][0, :, 0]
        ground_bin = int(10.0 / np.float32(0.15))
        assert (w[21:39] > 0).all()  # bins centred inside the crown (ranges 3 to 6): 20 to 39
        assert w[:14].sum() == 0.0  # nothing before the crown, beyond the pulse kernel's reach of 6 bins
        ranges = r["points"][:, 6]
        assert ranges.min() < 6.0  # a volume return, before the ground one
        assert ranges.max() == pytest.approx((ground_bin + 0.5) * 0.15)
        assert list(ranges) == sorted(ranges)
        assert (r["points"][:, 5] == r["num_returns"]).all()
        # The ground is seen through the crown's gaps. Laser and receiver share the
        # line of sight, so the gaps count once: exp(-G LAD depth) of the bare return.
        bare = lidar(q, make_scene(q, ground=RHO), beam_samples_per_dim=2)["waveform"][0, :, 0]
        ground = slice(ground_bin - 20, ground_bin + 20)
        assert w[ground].sum() / bare[ground].sum() == pytest.approx(np.exp(-0.5 * 0.8 * 3.0), rel=0.02)

    def test_wavelength_channels_read_the_bands(self, q):
        s = make_scene(q, bands=3, ground=[0.1, 0.2, 0.4])
        r = lidar(q, s, num_wavelengths=3, beam_samples_per_dim=0)
        assert r["waveform"].shape == (1, 667, 3)
        sums = r["waveform"][0].sum(axis=0)
        assert sums / sums[0] == pytest.approx([1.0, 2.0, 4.0], rel=1e-5)

    def test_no_returns(self, q):
        r = lidar(q, make_scene(q, ground=RHO), max_returns_per_pulse=0)
        assert r["points"].shape == (0, 8)
        assert r["num_returns"] == 0
        up = lidar(q, make_scene(q), DOWN[0], np.array([0, 0, 1], np.float32))
        assert up["num_returns"] == 0 and not up["waveform"].any()

    def test_console_line(self, q, capfd):
        lidar(q, make_scene(q), beam_samples_per_dim=2)
        assert "LiDAR (CPU): 1 pulses, 5 beam samples, waveform mode," in capfd.readouterr().out
        lidar(q, make_scene(q), direct_mode=True)
        assert "LiDAR (CPU): 1 pulses, 1 beam samples, direct mode," in capfd.readouterr().out


class TestArgumentChecks:
    PULSES = "^pulse_origins and pulse_directions must be flat arrays with num_pulses \\* 3 values$"

    @pytest.mark.parametrize("origins, directions, n", [
        (np.zeros(3), np.zeros(3), 2),
        (np.zeros(6), np.zeros(3), 2),
        (np.zeros(3), np.zeros(6), 1),
        (np.zeros(0), np.zeros(0), -1),
    ])
    def test_pulse_arrays_must_match_the_count(self, q, origins, directions, n):
        with pytest.raises(ValueError, match=self.PULSES):
            q.simulate_lidar_cpu(make_scene(q), origins, directions, n)

    def test_pulse_arrays_must_be_flat(self, q):
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
            q.simulate_lidar_cpu(make_scene(q), np.zeros((1, 3)), np.zeros(3), 1)

    def test_no_pulses(self, q):
        r = q.simulate_lidar_cpu(make_scene(q), np.zeros(0), np.zeros(0), 0)
        assert r["waveform"].shape == (0, 667, 1)
        assert r["points"].shape == (0, 8)

    @pytest.mark.parametrize("kw, message", [
        (dict(range_resolution=0.0), "LiDAR range_resolution must be positive and finite"),
        (dict(range_resolution=-0.1), "LiDAR range_resolution must be positive and finite"),
        (dict(min_range=50.0, max_range=10.0), "LiDAR max_range must not be below min_range"),
        (dict(max_range=float("nan")), "LiDAR min_range and max_range must be finite"),
        (dict(num_wavelengths=0), "LiDAR num_wavelengths must be positive"),
        (dict(num_wavelengths=2), "LiDAR num_wavelengths must not exceed the scene's band count"),
        (dict(pulse_fwhm_ns=0.0), "LiDAR pulse_fwhm_ns must be positive and finite"),
        (dict(pulse_fwhm_ns=-4.0), "LiDAR pulse_fwhm_ns must be positive and finite"),
        (dict(range_resolution=1e-9, max_range=100.0), "LiDAR range bin count exceeds signed 32-bit indexing"),
    ])
    @pytest.mark.parametrize("direct_mode", [False, True])
    def test_refused_before_any_work(self, q, kw, message, direct_mode):
        with pytest.raises(ValueError, match=f"^{message}$"):
            lidar(q, make_scene(q), direct_mode=direct_mode, **kw)
