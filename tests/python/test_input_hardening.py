"""Malformed values at the CPU backend's Python boundary: non-finite or huge
coordinates, zero directions, bad ray intervals, arrays in any memory layout and
spectral offsets outside the table give a Python exception and leave the scene
as it was; nothing reaches the ray tracer that could end the process."""
import numpy as np
import pytest

from optical_scenes import NO_NORMALS, make_scene, nadir_camera

NAN, INF = float("nan"), float("inf")
TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
ONE_FACE = np.array([[0, 1, 2]], np.int32)
DOWN_O, DOWN_D = np.float32([5, 5, 10]), np.float32([0, 0, -1])


def xform(x=0.0, s=1.0):
    return np.array([s, 0, 0, x, 0, s, 0, 0, 0, 0, s, 0], np.float32)


def fingerprint(s):
    """What a refused call must leave unchanged: the scene's records and what a
    ray and a small photon run see."""
    hits = s.trace_closest(np.float32([[5, 5, 10], [2, 3, 10]]), np.float32([[0, 0, -1], [0, 0, -1]]))
    grid = q_module().simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 2000)["grid"]
    sensor = s.sensor_config()
    return (s.num_instances(), s.total_triangles(), s.repetitive_config(), s.aabb(),
            tuple(sensor["camera_to_world"]), sensor["ortho_width"], sensor["fov"],
            tuple(hits["t"]), tuple(hits["hit"]), float(grid.sum()))


def q_module():
    from qaro3d import qaro_gpu
    return qaro_gpu


@pytest.fixture
def built(q):
    s = make_scene(q, ground=0.3)
    nadir_camera(s, 10.0)
    return s


SETTERS = [
    ("set_emitter", lambda s: s.set_emitter(0, np.float32([0, INF, 1]), 1), "emitter direction"),
    ("set_emitter zero-free NaN", lambda s: s.set_emitter(0, np.float32([NAN, 0, 1]), 1), "emitter direction"),
    ("update_emitter_direction", lambda s: s.update_emitter_direction(np.float32([0, 0, 1e38])), "emitter direction"),
    ("set_measurement_plane", lambda s: s.set_measurement_plane(NAN), "height"),
    ("set_sensor ortho_w", lambda s: s.set_sensor(0, 8, 8, 1e38, 10, xform()), "ortho_w"),
    ("set_sensor ortho_h", lambda s: s.set_sensor(0, 8, 8, 10, NAN, xform()), "ortho_h"),
    ("set_sensor fov", lambda s: s.set_sensor(0, 8, 8, 10, 10, xform(), fov=INF), "fov"),
    ("set_sensor cam_xform", lambda s: s.set_sensor(0, 8, 8, 10, 10, xform(x=NAN)), "cam_xform"),
    ("set_repetitive", lambda s: s.set_repetitive(2, NAN, 10), "scene_x_size"),
    ("set_repetitive y", lambda s: s.set_repetitive(2, 10, -1e20), "scene_y_size"),
    # One path may cross every tile: 2^31 crossings would never end, 1000 tiles of 2e6 leave the coordinate bound.
    ("set_repetitive count", lambda s: s.set_repetitive(2**31 - 1, 10, 10), "num_repetitions"),
    ("set_repetitive extent", lambda s: s.set_repetitive(1000, 2e6, 10), "num_repetitions"),
    ("set_hw_sky", lambda s: s.set_hw_sky(0, 0, NAN, 1), "sun direction"),
    ("add_instance x", lambda s: s.add_instance(0, x=NAN), "x"),
    ("add_instance z", lambda s: s.add_instance(0, z=1e38), "z"),
    ("add_instance scale", lambda s: s.add_instance(0, scale=INF), "scale"),
    ("add_instance tiny scale", lambda s: s.add_instance(0, scale=1e-9), "scale"),
    ("add_instance_xform NaN", lambda s: s.add_instance_xform(0, xform(x=NAN)), "xform"),
    ("add_instance_xform inf", lambda s: s.add_instance_xform(0, xform(s=INF)), "xform"),
    ("add_instance_xform 1e38", lambda s: s.add_instance_xform(0, xform(x=1e38)), "xform"),
    ("add_instance_xform singular", lambda s: s.add_instance_xform(0, xform(s=0.0)), "xform"),
    ("add_instance_xform placed far", lambda s: s.add_instance_xform(0, xform(s=1e9)), "xform"),
    ("add_instances_xform", lambda s: s.add_instances_xform(0, np.stack([xform(), xform(x=INF)])), "xforms"),
    ("update_instance_transform NaN", lambda s: s.update_instance_transform(0, xform(x=NAN)), "xform"),
    ("update_instance_transform 1e38", lambda s: s.update_instance_transform(0, xform(s=1e38)), "xform"),
    ("add_mesh NaN vertex", lambda s: s.add_mesh(np.float32([[0, 0, 0], [1, NAN, 0], [0, 1, 0]]), NO_NORMALS,
                                                 ONE_FACE), "vertices"),
    ("add_mesh huge vertex", lambda s: s.add_mesh(TRIANGLE * np.float32(1e19), NO_NORMALS, ONE_FACE), "vertices"),
    ("upload_spectral_params", lambda s: s.upload_spectral_params(np.float32([0.3, NAN])), "spectral parameters"),
    ("set_primitive_temperatures", lambda s: s.set_primitive_temperatures(np.float32([300, NAN])), "temperatures"),
    ("set_primitive_temperatures < 0 K", lambda s: s.set_primitive_temperatures(np.float32([300, -1])),
     "temperatures"),
    ("set_primitive_temperatures 1e38 K", lambda s: s.set_primitive_temperatures(np.float32([300, 1e38])),
     "temperatures"),
    ("set_primitive_emissivities", lambda s: s.set_primitive_emissivities(np.float32([INF, 1])), "emissivities"),
    ("set_primitive_emissivities > 1", lambda s: s.set_primitive_emissivities(np.float32([0.5, 1.5])),
     "emissivities"),
    ("set_primitive_sif_spectra 1e20", lambda s: s.set_primitive_sif_spectra(np.float32([1, 1e20]), 1), "spectra"),
    ("add_material temperature", lambda s: s.add_material(0, 0, [0.2, 0.0, 1e38]), "material temperature"),
    ("set_primitive_sif_spectra", lambda s: s.set_primitive_sif_spectra(np.float32([1, NAN]), 1), "spectra"),
    ("set_instance_sif_spectra", lambda s: s.set_instance_sif_spectra(np.float32([INF]), 1), "spectra"),
    ("set_instance_turbid_thermal_state",
     lambda s: s.set_instance_turbid_thermal_state(np.float32([-5]), np.float32([290]), np.float32([0.5]),
                                                   np.float32([0.98])), "temperature_sunlit"),
    ("set_thermal_mode", lambda s: s.set_thermal_mode(True, [10000.0, NAN]), "wavelengths"),
]


class TestSettersRefuseAndLeaveTheSceneUnchanged:
    @pytest.mark.parametrize("name, call, argument", SETTERS, ids=[row[0] for row in SETTERS])
    def test_refused(self, built, name, call, argument):
        before = fingerprint(built)
        with pytest.raises(ValueError, match=f"^{argument} "):
            call(built)
        built.build()
        assert fingerprint(built) == before

    def test_tile_repetitions_at_their_bounds_are_accepted(self, built):
        built.set_repetitive(100000, 10, 10)
        built.set_repetitive(1000, 1e6, 10)
        built.set_repetitive(-5, 1e9, 1e9)  # below 1: no tiling
        assert built.repetitive_config()[0] == -5

    def test_bounded_values_are_accepted(self, built):
        built.add_instance_xform(0, xform(x=1e8, s=2.0))
        built.add_instance(0, x=-1e8, scale=1e-5)
        built.set_measurement_plane(1e9)
        built.set_emitter(0, np.float32([0, 0, 0]), 1)  # zero: no sun
        built.build()
        assert built.num_instances() == 3


RAYS = [
    (dict(t_min=NAN), "t_min"),
    (dict(t_min=-1e-3), "t_min"),
    (dict(t_min=INF), "t_min"),
    (dict(t_max=NAN), "t_max"),
    (dict(t_min=2.0, t_max=1.0), "t_max"),
    (dict(origins=np.float32([[0, 0, 1e19]])), "origins"),
    (dict(origins=np.float32([[NAN, 0, 1]])), "origins"),
    (dict(directions=np.float32([[0, 0, 0]])), "directions"),
    (dict(directions=np.float32([[0, INF, -1]])), "directions"),
]


class TestDirectCalls:
    @pytest.mark.parametrize("change, argument", RAYS)
    def test_trace_closest(self, built, change, argument):
        args = dict(origins=DOWN_O[None], directions=DOWN_D[None], t_min=1e-4, t_max=1e30)
        args.update(change)
        with pytest.raises(ValueError, match=f"^{argument} "):
            built.trace_closest(**args)
        assert built.trace_closest(DOWN_O[None], DOWN_D[None])["t"][0] == pytest.approx(10.0)

    def test_trace_closest_unbounded_interval_end(self, built):
        assert built.trace_closest(DOWN_O[None], DOWN_D[None], 0.0, INF)["hit"][0]

    @pytest.mark.parametrize("change, message", [
        (dict(directions=np.float32([0, 0, 0])), "pulse_directions must hold finite, non-zero directions"),
        (dict(directions=np.float32([0, NAN, -1])), "pulse_directions must hold finite, non-zero directions"),
        (dict(origins=np.float32([5, 5, 1e19])), "pulse_origins must hold finite values"),
        (dict(beam_half_angle_rad=NAN), "LiDAR beam_half_angle_rad must lie within"),
        (dict(beam_half_angle_rad=2.0), "LiDAR beam_half_angle_rad must lie within"),
        (dict(sensor_area=-0.1), "LiDAR sensor_area must be finite and >= 0"),
        (dict(pulse_energy=INF), "LiDAR pulse_energy must be finite"),
        (dict(pulse_fwhm_ns=1e-30), "LiDAR pulse_fwhm_ns is too small for a pulse kernel"),
        (dict(pulse_fwhm_ns=1e8), "LiDAR pulse kernel exceeds 16777216 range bins"),
        (dict(beam_samples_per_dim=2**31 - 1), "LiDAR beam_samples_per_dim must be at most 46339"),
    ])
    @pytest.mark.parametrize("direct_mode", [True, False])
    def test_lidar(self, q, built, change, message, direct_mode):
        args = dict(origins=DOWN_O, directions=DOWN_D, beam_samples_per_dim=1)
        args.update(change)
        o, d = args.pop("origins"), args.pop("directions")
        with pytest.raises(ValueError, match=f"^{message}"):
            q.simulate_lidar_cpu(built, o, d, 1, direct_mode=direct_mode, **args)

    @pytest.mark.parametrize("directions, message", [
        (np.float32([0, 0, 1e38]), "brf_directions must hold finite, non-zero directions"),
        (np.float32([NAN, 0, 1]), "brf_directions must hold finite, non-zero directions"),
        (np.float32([0, 0, 0]), "brf_directions must hold finite, non-zero directions"),
    ])
    def test_forward_brf_directions(self, q, built, directions, message):
        with pytest.raises(ValueError, match=f"^{message}"):
            q.simulate_forward_cpu(built, 1, 1, np.float32([-1, 5]), 1000, brf_directions=directions,
                                   num_brf_dirs=1)

    @pytest.mark.parametrize("heights", [np.float32([-1, INF]), np.float32([NAN, 1]), np.float32([-2e9, 1])])
    def test_forward_layer_heights(self, q, built, heights):
        with pytest.raises(ValueError, match="^layer_heights must hold finite values"):
            q.simulate_forward_cpu(built, 1, 1, heights, 1000)


class TestArrayLayouts:
    """Every array a run reads as raw values is converted first: strided views and
    Fortran-order arrays give the same result as their C-contiguous copies."""

    def test_lidar_pulse_arrays(self, q, built):
        origins = np.float32([[5, 5, 10], [2, 3, 10]])
        directions = np.float32([[0, 0, -1], [0, 0, -1]])
        expected = q.simulate_lidar_cpu(built, origins.ravel(), directions.ravel(), 2, direct_mode=True)
        wide_o = np.zeros((2, 6), np.float32)
        wide_o[:, ::2] = origins
        wide_d = np.zeros((2, 6), np.float32)
        wide_d[:, ::2] = directions
        strided = q.simulate_lidar_cpu(built, wide_o[:, ::2].ravel()[:6], wide_d[:, ::2].ravel()[:6], 2,
                                       direct_mode=True)
        step_o = np.zeros(12, np.float32)
        step_o[::2] = origins.ravel()
        step_d = np.zeros(12, np.float32)
        step_d[::2] = directions.ravel()
        views = q.simulate_lidar_cpu(built, step_o[::2], step_d[::2], 2, direct_mode=True)
        by_pulse = lambda points: points[np.argsort(points[:, 7])]  # workers append in any order
        for r in (strided, views):
            assert r["num_returns"] == expected["num_returns"] == 2
            np.testing.assert_array_equal(by_pulse(r["points"]), by_pulse(expected["points"]))

    def test_lidar_waveform_pulses_from_views(self, q, built):
        step_o = np.zeros(6, np.float32)
        step_o[::2] = DOWN_O
        step_d = np.zeros(6, np.float32)
        step_d[::2] = DOWN_D
        expected = q.simulate_lidar_cpu(built, DOWN_O, DOWN_D, 1, beam_samples_per_dim=0)
        r = q.simulate_lidar_cpu(built, step_o[::2], step_d[::2], 1, beam_samples_per_dim=0)
        np.testing.assert_array_equal(r["waveform"], expected["waveform"])

    def test_forward_layer_heights_and_brf_directions(self, q, built):
        heights = np.float32([-1, 0.5, 5])
        view = np.float32([0.3, 0.2, 0.8])
        args = dict(num_photons=3000, num_brf_dirs=1)
        expected = q.simulate_forward_cpu(built, 2, 2, heights, brf_directions=view, **args)
        step_h = np.zeros(6, np.float32)
        step_h[::2] = heights
        step_v = np.zeros(6, np.float32)
        step_v[::2] = view
        strided = q.simulate_forward_cpu(built, 2, 2, step_h[::2], brf_directions=step_v[::2], **args)
        fortran = q.simulate_forward_cpu(built, 2, 2, np.asfortranarray(heights[None, :])[0],
                                         brf_directions=np.asfortranarray(view.reshape(1, 3))[0], **args)
        for r in (strided, fortran):
            np.testing.assert_allclose(r["grid"], expected["grid"], rtol=1e-6)
            np.testing.assert_allclose(r["brf"], expected["brf"], rtol=1e-6)
            assert expected["brf"][0, 0] > 0

    def test_turbid_leaf_arrays(self, q, built):
        n = 3
        positions = np.float32([[2, 3, 1], [5, 5, 2], [7, 1, 0.5]])
        normals = np.float32([[0, 0, 1], [0.3, 0, 1], [0, -0.2, 1]])
        args = dict(medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
                    active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                    active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=8,
                    sun_irradiance=np.float32([100]), sky_diffuse_radiance=np.float32([10]),
                    medium_reflectance=np.zeros(0, np.float32), medium_back_reflectance=np.zeros(0, np.float32),
                    medium_transmittance=np.zeros(0, np.float32), instance_lw_radiance=np.zeros(0, np.float32),
                    instance_emissivity=np.zeros(0, np.float32), sun_dir_x=0.3, sun_dir_z=1.0)
        expected = q.run_turbid_leaf_rrt_cpu(built, positions=positions, normals=normals, **args)["payload"]
        wide = np.zeros((n, 6), np.float32)
        wide[:, ::2] = positions
        fortran = q.run_turbid_leaf_rrt_cpu(built, positions=wide[:, ::2], normals=np.asfortranarray(normals),
                                            **args)["payload"]
        # The direct sun term and the sunlit probability do not depend on the
        # workers' random streams: they must agree exactly.
        for k in (2, 4):
            np.testing.assert_array_equal(fortran[k], expected[k])
        assert expected[2].max() > 0

    def test_energy_balance_albedos(self, q, built):
        albedos = np.float32([0.2, 0.7])
        step = np.zeros(4, np.float32)
        step[::2] = albedos
        runs = [q.run_energy_balance_cpu(built, n_samples=8, sun_irradiance=np.float32([100]),
                                         sky_diffuse_radiance=np.float32([10]), sw_albedos=a)[0]
                for a in (albedos, step[::2])]
        np.testing.assert_array_equal(runs[0], runs[1])

    def test_trace_closest_fortran_order(self, built):
        origins = np.asfortranarray(np.float32([[5, 5, 10], [2, 3, 10]]))
        directions = np.asfortranarray(np.float32([[0, 0, -1], [0.1, 0, -1]]))
        r = built.trace_closest(origins, directions)
        e = built.trace_closest(np.ascontiguousarray(origins), np.ascontiguousarray(directions))
        np.testing.assert_array_equal(r["t"], e["t"])


class TestSpectralTableReads:
    @pytest.mark.parametrize("direct_mode", [True, False])
    @pytest.mark.parametrize("table", [[1.0], []])
    def test_lidar_on_a_material_without_spectra(self, q, direct_mode, table):
        """A material that scatters nothing may carry offset -1; the lidar still
        reads every material it hits, so the run refuses it up front."""
        s = q.EmbreeSceneManager()
        s.upload_spectral_params(np.float32(table))
        s.add_mesh(np.float32([[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]]), NO_NORMALS,
                   np.int32([[0, 1, 2], [0, 2, 3]]), s.add_material(99, -1))
        s.add_instance(0)
        s.build()
        with pytest.raises(ValueError, match=r"^material 0 spectral block \[-1, 0\) lies outside"):
            q.simulate_lidar_cpu(s, DOWN_O, DOWN_D, 1, direct_mode=direct_mode)

    def test_scattering_order_layer_count_is_bounded(self, q, built):
        for order in (2**31 - 1, 2**31 - 2):
            with pytest.raises(ValueError, match="^max_output_order must be at most 2147483645$"):
                q.simulate_cpu(built, 1, 1, outputs=("scattering_order",), max_output_order=order)
        with pytest.raises(ValueError, match="^Embree backward scattering-order layers exceeds native"):
            q.simulate_cpu(built, 1, 1, outputs=("scattering_order",), max_output_order=2**31 - 3)
        r = q.simulate_cpu(built, 1, 2, outputs=("scattering_order",), max_output_order=3)
        assert r["scattering_order"].shape == (5, 8, 8, 1)


def eb(q, s, **kw):
    return q.run_energy_balance_cpu(s, **kw)


def eb_multiband(q, s, **kw):
    return q.run_energy_balance_multiband_cpu(s, 1, sun_irradiance=np.float32([1]),
                                              sky_diffuse_radiance=np.float32([1]), **kw)


class TestMeaninglessValuesAreRefused:
    @pytest.mark.parametrize("call, message", [
        (lambda q, s: q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), -5), "num_photons must not be negative"),
        (lambda q, s: q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 100, prob_sun=NAN),
         r"prob_sun must lie within \[0, 1\]"),
        (lambda q, s: q.simulate_forward_cpu(s, 1, 1, np.float32([-1, 5]), 100, prob_sun=1.5),
         r"prob_sun must lie within \[0, 1\]"),
        (lambda q, s: q.simulate_flux_cpu(s, 1, 1, 100, 1, prob_sun=-0.1), r"prob_sun must lie within \[0, 1\]"),
        (lambda q, s: eb(q, s, n_samples=0), "n_samples must be at least 1"),
        (lambda q, s: eb_multiband(q, s, n_samples=-2), "n_samples must be at least 1"),
        (lambda q, s: eb(q, s, sun_dir_x=NAN), "sun direction must be a direction"),
        (lambda q, s: eb_multiband(q, s, sun_dir_z=INF), "sun direction must be a direction"),
        (lambda q, s: q.simulate_cpu(s, spp=1, max_depth=-1), r"max_depth must not be negative \(got -1\)"),
    ], ids=["forward photons", "prob_sun NaN", "prob_sun 1.5", "flux prob_sun", "eb n_samples",
            "eb multiband n_samples", "eb NaN sun", "eb multiband inf sun", "camera depth -1"])
    def test_runs(self, q, built, call, message):
        with pytest.raises(ValueError, match=f"^{message}"):
            call(q, built)

    def test_camera_depth_zero_keeps_its_black_image(self, q, built):
        image = q.simulate_cpu(built, spp=1, max_depth=0)["payload"]
        assert image.shape == (8, 8, 1) and not image.any()

    def test_zero_sun_still_means_no_sun(self, q, built):
        top, _ = eb(q, built, n_samples=4, sun_dir_z=0.0, sun_irradiance=np.float32([100]))
        assert np.isfinite(top).all()

    @pytest.mark.parametrize("kw, message", [
        (dict(distance_sample=1.5), r"distance_sample must lie within \[0, 1\]"),
        (dict(distance_sample=NAN), r"distance_sample must lie within \[0, 1\]"),
        (dict(selection_sample=-0.1), r"selection_sample must lie within \[0, 1\]"),
        (dict(direction=[0, NAN, 1]), "direction must be a direction"),
    ])
    def test_free_path_random_numbers(self, q, kw, message):
        s = q.EmbreeSceneManager()
        s.add_material(13, 0)
        s.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
        args = dict(active_medium_ids=np.int32([0]), direction=[0, 0, 1], distance_sample=0.5, selection_sample=0.5)
        args.update(kw)
        with pytest.raises(ValueError, match=f"^{message}"):
            s.sample_combined_free_path(**args)
        args.update(distance_sample=1.0, selection_sample=0.0, direction=[0, 0, 1])
        assert s.sample_combined_free_path(**args)["medium_id"] == 0

    @pytest.mark.parametrize("call, message", [
        (lambda q: q.make_sphere(NAN, [0, 0, 0]), "make_sphere radius must be finite"),
        (lambda q: q.make_sphere(1.0, [0, INF, 0]), "make_sphere center must be finite"),
        (lambda q: q.make_cylinder(INF, 1.0), "make_cylinder radius must be finite"),
        (lambda q: q.make_cylinder(1.0, NAN), "make_cylinder height must be finite"),
        (lambda q: q.make_ground_plane(NAN, 1.0), "make_ground_plane half_w must be finite"),
        (lambda q: q.make_ground_plane(1.0, -INF), "make_ground_plane half_h must be finite"),
    ])
    def test_mesh_generators(self, q, call, message):
        with pytest.raises(ValueError, match=f"^{message}"):
            call(q)

    def test_negative_generator_sizes_keep_their_result(self, q):
        assert q.make_cylinder(-1.0, -2.0, 4)["vertices"][1, 2] == -2.0


class TestIntegerArraysOutsideTheirType:
    @pytest.mark.parametrize("indices", [np.int64([[0, 1, 2 + 2**32]]), np.float64([[0, 1, 2**32 + 2.5]]),
                                         np.float64([[0, 1, NAN]]), [[0, 1, 2**40]]])
    def test_mesh_indices(self, q, indices):
        s = q.EmbreeSceneManager()
        with pytest.raises(ValueError, match="^indices holds .*, outside the range of its integer type$"):
            s.add_mesh(TRIANGLE, NO_NORMALS, indices)
        assert not s.has_meshes()

    def test_fractional_indices_are_truncated(self, q):
        s = q.EmbreeSceneManager()
        s.add_mesh(TRIANGLE, NO_NORMALS, np.float64([[0.2, 1.9, 2.5]]))
        s.add_instance(0)
        s.build()
        assert s.total_triangles() == 1

    def test_media_ids(self, q):
        s = q.EmbreeSceneManager()
        s.add_material(13, 0)
        with pytest.raises(ValueError, match="^material_medium_ids holds 4294967296, outside"):
            s.set_optical_turbid_media([1.0], [0], [1], [0.1], np.int64([2**32]))
        with pytest.raises(ValueError, match="^leaf_angle_types holds -2147483649, outside"):
            s.set_optical_turbid_media([1.0], np.int64([-2**31 - 1]), [1], [0.1], [0])
        assert s.num_optical_turbid_media() == 0
        with pytest.raises(ValueError, match="^active_medium_ids holds 4294967296, outside"):
            s.sample_combined_free_path(np.int64([2**32]), [0, 0, 1], 0.5, 0.5)

    def test_turbid_leaf_ids(self, q, built):
        n = 2
        args = dict(positions=np.zeros((n, 3), np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                    medium_ids=np.full(n, -1, np.int32), instance_ids=np.int64([0, 2**32]),
                    active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                    active_instance_ids=np.zeros(0, np.int32), n_bands=1, sun_irradiance=np.float32([1]),
                    sky_diffuse_radiance=np.float32([1]), medium_reflectance=np.zeros(0, np.float32),
                    medium_back_reflectance=np.zeros(0, np.float32), medium_transmittance=np.zeros(0, np.float32),
                    instance_lw_radiance=np.zeros(0, np.float32), instance_emissivity=np.zeros(0, np.float32))
        with pytest.raises(ValueError, match="^instance_ids holds 4294967296, outside"):
            q.run_turbid_leaf_rrt_cpu(built, **args)


class TestParametricSky:
    def sky_scene(self, q, coefficients):
        s = make_scene(q, ground=0.3)
        table = list(np.float32([0.3, 1.0]))  # ground, sun: the offsets make_scene uses
        offset = len(table)
        s.upload_spectral_params(np.float32(table + list(coefficients)))
        s.set_hw_sky(offset, 0.0, 0.0, 1.0)
        nadir_camera(s, 10.0, width=4, height=4)
        return s

    def test_coefficients_outside_the_domain_are_refused(self, q):
        """exp(c1 / mu) with c1 = 0.1 and mu held at 0.001 is exp(100): beyond
        single precision, which made every low-elevation pixel infinite."""
        s = self.sky_scene(q, [0.1] * 10)
        with pytest.raises(ValueError, match="^parametric sky band 0: coefficients outside the model's domain"):
            q.simulate_cpu(s, 1, 2)

    def test_ordinary_coefficients_give_finite_radiance(self, q):
        s = self.sky_scene(q, [-1.0, -0.32, 10.0, -3.0, 0.45, 0.0, 0.0, 0.0, 0.0, 0.1])
        camera = np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 50])
        s.set_sensor(1, 8, 8, 1, 1, camera, fov=170.0)  # a wide perspective view reaching the horizon
        r = q.simulate_cpu(s, 2, 2)["payload"]
        assert np.isfinite(r).all() and r.max() > 0
