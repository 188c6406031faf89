import numpy as np
import pytest
from scipy import stats

from optical_scenes import Crown, make_scene, nadir_camera

TILE = 10.0
INCIDENT = TILE * TILE
HEIGHTS = np.array([-1.0, 0.5, 5.0], np.float32)


def forward(q, s, **kw):
    args = dict(nx=2, ny=2, layer_heights=HEIGHTS, num_photons=50000)
    args.update(kw)
    return q.simulate_forward_cpu(s, **args)


class TestEnergy:
    def test_black_ground_absorbs_the_incident_power(self, q):
        r = forward(q, make_scene(q, ground=0.0), num_brf_dirs=1, brf_directions=np.array([0, 0, 1], np.float32))
        assert r["grid"].sum() == pytest.approx(INCIDENT, rel=1e-5)
        assert r["grid"][1].sum() == 0.0  # everything lies in the ground layer
        assert r["albedo"][0] == 0.0
        assert r["brf"][0, 0] == 0.0

    @pytest.mark.parametrize("rho", [0.25, 0.6])
    def test_lambertian_ground_absorption_albedo_and_brf(self, q, rho):
        view = np.array([0.3, 0.2, 0.8], np.float32)
        view /= np.linalg.norm(view)
        r = forward(q, make_scene(q, ground=rho), num_brf_dirs=2,
                    brf_directions=np.concatenate([view, [0.0, 0.0, -1.0]]).astype(np.float32))
        assert r["grid"].sum() == pytest.approx((1 - rho) * INCIDENT, rel=1e-5)
        assert r["albedo"][0] == pytest.approx(rho * INCIDENT, rel=1e-5)
        # Next-event estimate: (rho / pi) cos(view) per unit of incident energy.
        assert r["brf"][0, 0] == pytest.approx(rho / np.pi * view[2] * INCIDENT, rel=1e-5)
        assert r["brf"][1, 0] == 0.0  # a downward direction adds nothing

    def test_media_absorbed_escaped_and_terrain_close(self, q):
        crown = Crown((1, 1, 1), (9, 9, 4), density=0.6, angle_type=1, reflectance=0.35, transmittance=0.25)
        s = make_scene(q, ground=0.15, sun=(0.2, -0.3, 1.0), sky=0.1, crowns=[crown])
        r = forward(q, s, num_photons=300000, prob_sun=0.7, max_depth=100, terrain_instance_id=0, per_leaf=True)
        incident = r["incident"][0]
        closure = r["grid"].sum() + r["terrain"][0] + r["escaped"][0]
        assert closure == pytest.approx(incident, rel=0.01)
        assert r["grid_direct"].sum() + r["grid_diffuse"].sum() == pytest.approx(r["grid"].sum(), rel=1e-6)
        assert r["grid_diffuse"].sum() > 0.0
        # Per-leaf rows: the crown's boundary triangles absorb nothing, the medium row all of the grid.
        assert r["leaf"].shape == (s.n_primitives() + 1, 1)
        assert r["leaf"][:-1].sum() == 0.0
        assert r["leaf"][-1, 0] == pytest.approx(r["grid"].sum(), rel=1e-6)

    def test_terrain_instance_takes_the_ground_absorption(self, q):
        s = make_scene(q, ground=0.0)
        r = forward(q, s, terrain_instance_id=0, per_leaf=True)
        assert r["terrain"][0] == pytest.approx(INCIDENT, rel=1e-5)
        assert r["grid"].sum() == 0.0
        assert "leaf" in r and r["leaf"].sum() == 0.0


class TestMediaPhysics:
    @pytest.mark.parametrize("zenith", [0.0, 40.0, 70.0])
    @pytest.mark.parametrize("angle_type", [0, 1])  # spherical, planophile
    def test_sun_beam_transmittance_follows_beer_lambert(self, q, angle_type, zenith):
        # Black leaves in a slab filling the periodic tile over a black terrain:
        # the terrain receives the uncollided sun beam, exp(-G(theta) LAD path);
        # slanted beams also cross the tile walls inside the slab.
        sun = (np.sin(np.radians(zenith)), 0.0, np.cos(np.radians(zenith)))
        lad, depth = 0.7, 2.0
        s = make_scene(q, sun=sun, crowns=[Crown((0, 0, 1), (TILE, TILE, 1 + depth), density=lad,
                                                 angle_type=angle_type)])
        g = s.optical_turbid_medium(0)["projection_g"][int(zenith)]
        if angle_type == 0:
            assert g == 0.5
        r = forward(q, s, num_photons=400000, terrain_instance_id=0)
        transmitted = r["terrain"][0] / r["incident"][0]
        expected = np.exp(-g * lad * depth / np.cos(np.radians(zenith)))
        sigma = np.sqrt(expected * (1 - expected) / 400000)
        assert transmitted == pytest.approx(expected, abs=4 * sigma)


def principal_plane(zeniths):
    """Unit view directions in the x-z plane; positive zeniths lie on the sun's side."""
    z = np.radians(np.asarray(zeniths, float))
    return np.stack([np.sin(z), np.zeros_like(z), np.cos(z)], axis=1).astype(np.float32)


def nested_blocks(run, blocks):
    """Independent estimates from nested runs. A photon's (or camera sample's)
    random numbers depend on its index alone, so run(j) repeats the work of
    run(j - 1) plus one block; that block alone gives j r_j - (j - 1) r_(j-1)."""
    runs = [0.0] + [run(j) for j in range(1, blocks + 1)]
    return np.array([j * runs[j] - (j - 1) * runs[j - 1] for j in range(1, blocks + 1)])


def assert_same_mean(a, b, comparisons, false_alarm=1e-3):
    """Welch's test on block estimates (axis 0), per element, with the family's
    false-alarm rate split over `comparisons`."""
    va, vb = a.var(axis=0, ddof=1) / len(a), b.var(axis=0, ddof=1) / len(b)
    dof = (va + vb) ** 2 / (va ** 2 / (len(a) - 1) + vb ** 2 / (len(b) - 1))
    limit = stats.t.ppf(1 - false_alarm / (2 * comparisons), dof)
    z = (a.mean(axis=0) - b.mean(axis=0)) / np.sqrt(va + vb)
    assert np.all(np.abs(z) < limit), f"standardised differences {z} beyond {limit}"


class TestMediaBrf:
    """Next-event BRF estimates of photons scattered in vegetation media, on a
    homogeneous canopy slab (LAI = 2 LAD) filling the periodic tile over a
    Lambertian soil. BRF = pi brf / (incident cos(view))."""
    SLAB = dict(lo=(0, 0, 1), hi=(TILE, TILE, 3))
    DEPTH = 2.0
    ZENITHS = [-60, -30, 0, 30, 60]

    @staticmethod
    def sun(zenith):
        return tuple(principal_plane([zenith])[0])

    def forward_brf(self, q, s, views, photons, **kw):
        return q.simulate_forward_cpu(s, layer_heights=np.array([-1, 10], np.float32), num_photons=photons,
                                      brf_directions=views.ravel(), num_brf_dirs=len(views), **kw)

    @pytest.mark.parametrize("sun_zenith, angle_type, leaf_length", [
        (30, 0, 0.05),  # spherical leaves, the +30 view is the exact hotspot
        (50, 1, 0.0),   # planophile leaves, no hotspot correction
    ])
    def test_forward_brf_matches_camera_brf(self, q, sun_zenith, angle_type, leaf_length):
        # Red and near-infrared leaf and soil optics in two bands.
        slab = Crown(**self.SLAB, density=0.75, angle_type=angle_type, reflectance=[0.05, 0.47],
                     transmittance=[0.03, 0.45], leaf_length=leaf_length)
        s = make_scene(q, bands=2, ground=[0.12, 0.25], sun=self.sun(sun_zenith), crowns=[slab])
        views = principal_plane(self.ZENITHS)
        forward = nested_blocks(lambda j: self.forward_brf(q, s, views, j * 8000, num_bands=2, max_depth=50)["brf"], 6)
        spp = 16  # the camera run's least samples per pixel of its 32 x 32 image
        camera = nested_blocks(
            lambda j: q.simulate_brf_cpu(s, views.ravel(), j * spp * 1024 * len(views), max_depth=50)["brf"], 3)
        assert_same_mean(forward, camera, comparisons=forward[0].size)
        brf = np.pi * forward.mean(axis=0) / (TILE * TILE * np.cos(np.radians(sun_zenith)) * views[:, 2:3])
        assert np.all((brf[:, 0] > 0.005) & (brf[:, 0] < 0.1)) and np.all((brf[:, 1] > 0.2) & (brf[:, 1] < 0.8))

    @pytest.mark.parametrize("lad, leaf_length, view_zeniths", [
        (0.0, 0.0, ZENITHS),     # an empty canopy box lets the soil be seen unattenuated
        (0.8, 0.0, ZENITHS),     # no hotspot correction
        (0.8, 0.05, [30]),       # the view retraces the sun's path: its gaps are the sun's
    ])
    def test_black_leaves_show_the_soil_through_both_gap_fractions(self, q, lad, leaf_length, view_zeniths):
        # Only the soil reflects: BRF = rho T0(sun) T0(view) with T0 = exp(-G LAI / mu);
        # at the exact hotspot the view ray sees the same gaps as the sun: rho T0(sun).
        rho, sun_zenith = 0.3, 30
        s = make_scene(q, ground=rho, sun=self.sun(sun_zenith),
                       crowns=[Crown(**self.SLAB, density=lad, leaf_length=leaf_length)])
        views = principal_plane(view_zeniths)
        photons = 100000
        r = self.forward_brf(q, s, views, photons, terrain_instance_id=0)
        g = np.array(s.optical_turbid_medium(0)["projection_g"])
        gap = lambda zenith: np.exp(-g[abs(zenith)] * lad * self.DEPTH / np.cos(np.radians(zenith)))
        view_gap = 1.0 if leaf_length > 0 else np.array([gap(z) for z in view_zeniths])
        # Every photon that reaches the soil adds exactly (rho / pi) cos(view) T0(view) of its energy.
        reached = r["terrain"][0] / (1 - rho)
        assert r["brf"][:, 0] == pytest.approx(rho / np.pi * views[:, 2] * view_gap * reached, rel=2e-4)
        # The soil is reached through the sun's gap fraction, a binomial count.
        brf = np.pi * r["brf"][:, 0] / (r["incident"][0] * views[:, 2])
        sun_gap = gap(sun_zenith)
        spread = rho * view_gap * np.sqrt(sun_gap * (1 - sun_gap) / photons)
        assert brf == pytest.approx(rho * sun_gap * view_gap, rel=1e-4, abs=5 * np.max(spread))


class TestResultLayout:
    def test_default_call(self, q):
        s = make_scene(q, ground=0.5)
        r = q.simulate_forward_cpu(s, layer_heights=np.array([0, 1, 2], np.float32), num_photons=10000)
        assert list(r) == ["grid", "_execution"]
        assert r["grid"].shape == (2, 1, 1, 1)
        assert r["grid"].dtype == np.float32
        assert r["_execution"] == {"backend": "embree", "workflow": "optical_forward",
                                   "executor": "embree.cpu.optical_forward", "native": True}

    def test_every_key_in_order(self, q):
        s = make_scene(q, bands=2, ground=[0.2, 0.4], sky=[0.1, 0.1],
                       crowns=[Crown((2, 2, 1), (8, 8, 3), reflectance=0.3)])
        r = forward(q, s, nx=3, ny=2, num_bands=2, per_leaf=True, prob_sun=0.5, terrain_instance_id=0,
                    num_brf_dirs=2, brf_directions=np.array([0, 0, 1, 0.5, 0, 0.8], np.float32))
        assert list(r) == ["grid", "leaf", "brf", "albedo", "terrain", "escaped", "incident", "grid_direct",
                           "grid_diffuse", "_execution"]
        assert r["grid"].shape == (2, 2, 3, 2)
        assert r["grid_direct"].shape == (2, 2, 3, 2)
        assert r["leaf"].shape == (s.n_primitives() + 1, 2)
        assert r["brf"].shape == (2, 2)
        for key in ("albedo", "terrain", "escaped", "incident"):
            assert r[key].shape == (2,)
        assert r["_execution"]["executor"] == "embree.cpu.optical_brf"
        assert r["_execution"]["workflow"] == "optical_brf"

    def test_leaf_only_with_per_leaf(self, q):
        s = make_scene(q, ground=0.5)
        assert "leaf" not in forward(q, s, per_leaf=False)
        leaf = forward(q, s, per_leaf=True)["leaf"]
        assert leaf.shape == (2, 1)
        assert leaf.sum() == pytest.approx(0.5 * INCIDENT, rel=1e-5)

    def test_no_photons(self, q):
        calls = []
        r = forward(q, make_scene(q), num_photons=0, progress=lambda *a: calls.append(a))
        assert calls == []
        assert r["grid"].shape == (2, 2, 2, 1)
        assert not r["grid"].any()


class TestRun:
    def test_progress_after_each_batch(self, q):
        calls = []
        forward(q, make_scene(q), num_photons=2500000, max_depth=1, progress=lambda *a: calls.append(a))
        assert [c[:2] for c in calls] == [(1000000, 2500000), (2000000, 2500000), (2500000, 2500000)]

    def test_console_line_and_depth_override(self, q, capfd, monkeypatch):
        monkeypatch.setenv("QARO_MAX_DEPTH", "1")
        r = forward(q, make_scene(q, ground=0.5), nx=3, ny=4, num_photons=1000, num_brf_dirs=1,
                    brf_directions=np.array([0, 0, 1], np.float32))
        out = capfd.readouterr().out
        assert "[CPU fwd] QARO_MAX_DEPTH=1\n" in out
        assert "Forward fPAR (CPU): 1000 photons, grid 3x4x2, 1 bands," in out
        assert r["albedo"][0] == 0.0  # the reflected photons are never traced on

    def test_sensor_extent_without_tile(self, q):
        s = make_scene(q, tile=None, ground=0.0)
        nadir_camera(s, 10.0)
        r = forward(q, s, nx=2, ny=1)
        assert r["grid"].sum() == pytest.approx(INCIDENT, rel=1e-5)
        assert r["grid"][0, 0, 0, 0] == pytest.approx(INCIDENT / 2, rel=0.05)


class TestArgumentChecks:
    @pytest.mark.parametrize("kw, error, message", [
        (dict(nx=0), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(ny=-2), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(num_bands=0), ValueError, "forward grid dimensions and band count must be positive"),
        (dict(nx=65536, ny=65536), OverflowError, "forward grid element count exceeds signed device index range"),
        (dict(layer_heights=np.array([1.0], np.float32)), RuntimeError, "layer_heights must have at least 2 entries"),
        (dict(layer_heights=np.array([0.0, 2.0, 1.0], np.float32)), ValueError,
         "layer_heights must be strictly ascending"),
        (dict(layer_heights=np.array([0.0, 0.0], np.float32)), ValueError, "layer_heights must be strictly ascending"),
        (dict(num_brf_dirs=2, brf_directions=np.zeros(5, np.float32)), ValueError,
         r"brf_directions must hold num_brf_dirs \* 3 values"),
        (dict(num_brf_dirs=1, brf_directions=np.zeros(0, np.float32)), ValueError,
         r"brf_directions must hold num_brf_dirs \* 3 values"),
        (dict(num_bands=2), ValueError, "forward band count must match the scene's band count"),
    ])
    def test_refused(self, q, kw, error, message):
        with pytest.raises(error, match=f"^{message}$"):
            forward(q, make_scene(q), **kw)

    def test_rank_errors(self, q):
        s = make_scene(q)
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
            forward(q, s, layer_heights=np.zeros((2, 2), np.float32))
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 0; expected 1$"):
            q.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_brf_dirs=2, brf_directions=None)
        # brf_directions defaults to None, which is no flat array of directions either.
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 0; expected 1$"):
            q.simulate_forward_cpu(s, layer_heights=HEIGHTS, num_brf_dirs=2)
        assert "brf_directions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] = None" in \
            q.simulate_forward_cpu.__doc__

    def test_zero_extent(self, q):
        s = make_scene(q, tile=None)
        with pytest.raises(ValueError, match="^forward scene extent must be at least the minimum normalized float$"):
            forward(q, s)
