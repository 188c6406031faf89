"""EmbreeSceneManager: building, queries, thermal and SIF inputs, optical media."""
import threading

import numpy as np
import pytest

NO_NORMALS = np.zeros((0, 3), np.float32)
UNIT_TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)


def translate(x=0.0, y=0.0, z=0.0, s=1.0):
    return np.array([s, 0, 0, x, 0, s, 0, y, 0, 0, s, z], np.float32)


def grid_mesh(n):
    """n x n unit quads in the plane z = 0, 2 n^2 triangles."""
    xs = np.arange(n + 1, dtype=np.float32)
    v = np.array([[x, y, 0] for y in xs for x in xs], np.float32)
    f = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            f += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    return v, np.array(f, np.int32)


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def test_registration(q):
    cls = q.EmbreeSceneManager
    own = [n for n in cls.__dict__ if not n.startswith("_") or n == "__init__"]
    assert len(own) == 67
    assert not hasattr(cls, "update_spectral_params")
    assert cls.add_instances_xform.__doc__.strip().endswith(
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. "
        "Returns the index of the FIRST added instance.")


def test_positional_only_entries(scene):
    for call in (lambda: scene.set_num_bands(arg0=2), lambda: scene.upload_spectral_params(arg0=[1.0]),
                 lambda: scene.update_emitter_direction(arg0=[0, 0, 1]),
                 lambda: scene.set_populate_primitive_soa(arg0=True)):
        with pytest.raises(TypeError):
            call()


def test_add_material_scalar_params(scene):
    assert scene.add_material(13, 0, list(range(10))) == 0  # entries past the eighth are ignored
    with pytest.raises(TypeError):
        scene.add_material(0, 0, (1.0,))
    with pytest.raises(RuntimeError):
        scene.add_material(0, 0, [1.0, "x"])
    assert scene.add_material(0, 0) == 1  # every entry is converted first: the refused list added nothing


def test_new_scene_defaults(scene):
    assert scene.is_built() is False
    assert scene.geometry_build_revision() == 0
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert scene.repetitive_config() == (0, 0.0, 0.0)
    assert scene.is_populate_primitive_soa() is True
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa() is True
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == []
    assert scene.thermal_mode() is False and scene.band_wavelengths() == []
    assert scene.has_meshes() is False and scene.has_gpu_meshes() is False
    cfg = scene.sensor_config()
    assert list(cfg) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                         "camera_to_world"]
    assert cfg["fov"] == 0.0 and cfg["camera_to_world"].shape == (16,) and not cfg["camera_to_world"].any()


@pytest.mark.parametrize("vertices, normals, indices, message", [
    (np.zeros((0, 3)), NO_NORMALS, np.zeros((0, 3)), "mesh must contain at least one vertex"),
    (UNIT_TRIANGLE, NO_NORMALS, np.zeros((0, 3)), "mesh must contain at least one triangle"),
    (UNIT_TRIANGLE, np.zeros((2, 3)), [[0, 1, 2]], "mesh normals must be empty or have one entry per vertex"),
    (UNIT_TRIANGLE, NO_NORMALS, [[0, 1, 2], [0, 1, 3]], "mesh triangle 1 references a vertex outside the vertex buffer"),
    (UNIT_TRIANGLE, NO_NORMALS, [[0, -1, 2]], "mesh triangle 0 references a vertex outside the vertex buffer"),
    (UNIT_TRIANGLE[:, :2], NO_NORMALS, [[0, 1, 2]], "vertices, normals, and indices must have shape (N, 3)"),
    (UNIT_TRIANGLE, NO_NORMALS, [0, 1, 2], "vertices, normals, and indices must have shape (N, 3)"),
])
def test_add_mesh_refuses(scene, vertices, normals, indices, message):
    with pytest.raises(ValueError) as e:
        scene.add_mesh(vertices, normals, np.asarray(indices))
    assert str(e.value) == message
    assert scene.has_meshes() is False


def test_add_mesh_accepts_strided_and_converted_arrays(scene):
    wide = np.zeros((3, 6), np.float32)
    wide[:, ::2] = UNIT_TRIANGLE
    assert scene.add_mesh(wide[:, ::2], NO_NORMALS, np.array([[0.9, 1.2, 2.7]])) == 0
    scene.add_instance(0)
    assert scene.primitive_geometry()["vertices"][0].tolist() == UNIT_TRIANGLE.tolist()


def test_instance_errors(scene):
    scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
    scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
    with pytest.raises(IndexError, match=r"^instance mesh id -1 is outside \[0, 2\)$"):
        scene.add_instance(-1)
    with pytest.raises(IndexError, match=r"^instance mesh id 2 is outside \[0, 2\)$"):
        scene.add_instance_xform(2, translate())
    with pytest.raises(ValueError, match=r"^xform must have shape \(12,\)$"):
        scene.add_instance_xform(0, translate().reshape(3, 4))
    with pytest.raises(RuntimeError, match=r"^add_instances_xform: expected \(N, 12\) float32 array$"):
        scene.add_instances_xform(0, np.zeros((5, 11)))
    assert scene.add_instances_xform(7, np.zeros((0, 12))) == 0
    assert scene.add_instances_xform(0, np.tile(translate(), (5, 1))) == 0
    assert scene.add_instance(1, 1, 2, 3) == 5
    assert scene.num_instances() == 6
    with pytest.raises(RuntimeError, match="^update_instance_transform: id out of range$"):
        scene.update_instance_transform(6, translate())
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built. Call build\(\) first.$"):
        scene.refit_instances()


def test_build_revision_bounds_and_refit(scene):
    scene.build()
    assert scene.is_built() and scene.geometry_build_revision() == 1
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
    scene.add_instance_xform(0, translate(2, 3, 4, 2))
    assert scene.aabb()[1] == (0.0, 0.0, 0.0)  # bounds follow builds only
    scene.build()
    assert scene.aabb() == ((2.0, 3.0, 4.0), (4.0, 5.0, 4.0))
    assert scene.max_height() == 4.0 and scene.min_height() == 4.0
    scene.update_instance_transform(0, translate(10, 0, -1))
    scene.refit_ias()
    assert scene.geometry_build_revision() == 3
    assert scene.aabb() == ((10.0, 0.0, -1.0), (11.0, 1.0, -1.0))
    hit = scene.trace_closest([[10.2, 0.2, 5]], [[0, 0, -1]])
    assert hit["hit"][0] and hit["t"][0] == pytest.approx(6.0)


def test_rotated_bounds_are_conservative(scene):
    scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
    c = s = np.float32(np.sqrt(0.5))
    scene.add_instance_xform(0, np.array([c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0], np.float32))
    scene.build()
    (x0, y0, _), (x1, y1, _) = scene.aabb()
    assert (x0, x1) == pytest.approx((-0.7071068, 0.7071068)) and (y0, y1) == pytest.approx((0, 1.4142135))


def test_counts_and_offsets(scene):
    v, f = grid_mesh(2)
    assert len(f) == 8
    big = scene.add_mesh(v, NO_NORMALS, np.vstack([f, f[:4]]))
    scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]] * 5))
    scene.add_instance(big)
    scene.add_instance(big, 5)
    assert scene.total_triangles() == 17
    assert scene.n_primitives() == 24
    assert scene.instance_triangle_counts() == [12, 12]
    assert scene.get_instance_primitive_offsets() == [0, 12, 24]


def test_primitive_geometry(scene):
    empty = scene.primitive_geometry()
    assert [a.shape for a in empty.values()] == [(0, 3, 3), (0, 3), (0,), (0,), (0,), (0,)]
    assert scene.get_instance_primitive_offsets() == [0]
    quad = np.array([[0, 0, 0], [2, 0, 0], [2, 1, 0], [0, 1, 0]], np.float32)
    scene.add_mesh(quad, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]]), 4)
    scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0]]), NO_NORMALS, np.array([[0, 1, 2]]), 7)
    scene.add_instance(0)
    scene.add_instance(0, 0, 0, 1, 3.0)
    scene.add_instance(1)
    g = scene.primitive_geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert g["primitive_ids"].tolist() == [0, 1, 0, 1, 0]
    assert g["instance_ids"].tolist() == [0, 0, 1, 1, 2]
    assert g["material_ids"].tolist() == [4, 4, 4, 4, 7]
    assert g["areas"].tolist() == [1.0, 1.0, 9.0, 9.0, 0.0]
    assert g["normals"].tolist() == [[0, 0, 1]] * 5  # degenerate triangle included
    assert g["vertices"][3].tolist() == [[0, 0, 1], [6, 3, 1], [0, 3, 1]]
    assert np.array_equal(scene.get_primitive_normals(), g["normals"])
    assert np.array_equal(scene.get_primitive_areas(), g["areas"])
    assert scene.get_primitive_mat_ids().dtype == np.int32
    assert np.array_equal(scene.get_primitive_mat_ids(), g["material_ids"])


class TestTraceClosest:
    @pytest.fixture
    def built(self, scene):
        scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]), 3)
        # Vertex normals opposite to the winding.
        scene.add_mesh(UNIT_TRIANGLE, np.tile([0, 0, -1], (3, 1)), np.array([[0, 1, 2]]), 5)
        scene.add_instance(0)
        scene.add_instance(1, 5, 0, 0)
        scene.add_instance(0, 10, 0, 0)
        scene.build()
        return scene

    def test_unbuilt_scene_is_refused(self, scene):
        with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
            scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
        scene.build_reuse_geometry()  # marks built without creating the scene
        with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
            scene.trace_closest([[0, 0, 1]], [[0, 0, -1]])

    @pytest.mark.parametrize("origins, directions", [
        (np.zeros((2, 3)), np.zeros((2, 4))),
        (np.zeros((2, 3)), np.zeros((3, 3))),
        (np.zeros(3), np.zeros(3)),
    ])
    def test_shape_errors(self, built, origins, directions):
        with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
            built.trace_closest(origins, directions)

    def test_empty_batch(self, built):
        r = built.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
        assert r["normal"].shape == (0, 3) and r["t"].shape == (0,)

    def test_hits_misses_and_faces(self, built):
        o = np.array([[0.2, 0.2, 1], [0.2, 0.2, -2], [5.2, 0.2, 1], [10.2, 0.2, 1], [3, 3, 1]], np.float64)
        d = np.array([[0, 0, -1], [0, 0, 1], [0, 0, -1], [0, 0, -2], [0, 0, -1]], np.float64)
        r = built.trace_closest(o, d)
        assert list(r) == ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face",
                           "normal", "geometric_normal", "material_id"]
        assert r["hit"].tolist() == [True, True, True, True, False]
        assert r["is_back_face"].tolist() == [False, True, False, False, False]
        assert r["t"].tolist()[:4] == pytest.approx([1, 2, 1, 0.5])
        assert r["t"][4] == np.float32(1e30)
        assert r["instance_id"].tolist() == [0, 0, 1, 2, -1]
        assert r["global_primitive_id"].tolist() == [0, 0, 1, 2, -1]
        assert r["material_id"].tolist() == [3, 3, 5, 3, -1]
        # Both normals face the arriving ray, also on the back face and against the vertex normals.
        assert r["geometric_normal"].tolist() == [[0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, 1], [0, 0, 1]]
        assert r["normal"].tolist() == r["geometric_normal"].tolist()

    @pytest.mark.parametrize("linear, expected", [
        ((2, 1, 1), (0.5, 0, 1)),    # stretched along x: the slope halves
        ((1, 1, 0.5), (1, 0, 2)),    # squashed along z: the slope halves the other way
        ((-1, 1, 1), (-1, 0, 1)),    # mirrored: normals mirror like directions
        ((3, 3, 3), (1, 0, 1)),      # uniform scale keeps the normal
    ])
    @pytest.mark.parametrize("with_vertex_normals", [False, True])
    def test_normals_stay_perpendicular_under_scales(self, scene, linear, expected, with_vertex_normals):
        # The plane x + z = 0 with its normal (1, 0, 1); under diag(a, b, c) its world
        # normal is (1/a, 0, 1/c), perpendicular to the world triangle.
        v = np.array([[0, -1, 0], [0, 1, 0], [1, 0, -1]], np.float32)
        normals = np.tile(np.float32([1, 0, 1]) / np.sqrt(2), (3, 1)) if with_vertex_normals else NO_NORMALS
        scene.add_mesh(v, normals, np.array([[0, 2, 1]]), 0)
        a, b, c = linear
        scene.add_instance_xform(0, np.array([a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0], np.float32))
        scene.build()
        x = 0.25 * a
        z = -x / a * c
        r = scene.trace_closest([[x, 0, z + 5]], [[0, 0, -1]])
        e = np.array(expected, np.float64) / np.linalg.norm(expected)
        assert r["hit"][0] and r["t"][0] == pytest.approx(5, abs=1e-5)
        np.testing.assert_allclose(r["geometric_normal"][0], e, atol=1e-6)
        np.testing.assert_allclose(r["normal"][0], e, atol=1e-6)

    def test_interval_and_defaults(self, built):
        r = built.trace_closest([[0.2, 0.2, 1]], [[0, 0, -1]], t_min=0.0, t_max=0.5)
        assert not r["hit"][0] and r["t"][0] == 0.5
        assert built.trace_closest.__doc__.count("t_min: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05")

    def test_releases_interpreter_lock(self, built):
        """The main thread keeps running Python while another thread is inside trace_closest."""
        import time
        n = 500000
        o = np.tile(np.float32([0.2, 0.2, 1.0]), (n, 1))
        d = np.tile(np.float32([0.0, 0.0, -1.0]), (n, 1))
        span = []

        def query():
            t0 = time.perf_counter()
            built.trace_closest(o, d)
            span.extend([t0, time.perf_counter()])

        ticks = []
        t = threading.Thread(target=query)
        t.start()
        while t.is_alive():
            ticks.append(time.perf_counter())
        t.join()
        # Held during the query, the lock would leave one gap in the main thread's ticks
        # as long as the tracing itself; released, the main thread ticks throughout.
        marks = [span[0]] + [x for x in ticks if span[0] < x < span[1]] + [span[1]]
        longest_gap = max(b - a for a, b in zip(marks, marks[1:]))
        assert longest_gap < 0.5 * (span[1] - span[0])

    def test_concurrent_rebuilds_never_change_a_running_query(self, built):
        """Queries without the interpreter lock and rebuilds from other threads exclude each other."""
        n = 20000
        o = np.tile([0.2, 0.2, 1.0], (n, 1))
        d = np.tile([0.0, 0.0, -1.0], (n, 1))
        failures, stop = [], threading.Event()

        def query():
            while not stop.is_set():
                if not built.trace_closest(o, d)["hit"].all():
                    failures.append("miss")

        def rebuild():
            while not stop.is_set():
                built.build()
                built.clear_for_reuse()
                built.add_instance(0, 20)

        threads = [threading.Thread(target=query) for _ in range(2)] + [threading.Thread(target=rebuild)]
        for t in threads:
            t.start()
        stop.wait(0.5)
        stop.set()
        for t in threads:
            t.join()
        assert failures == []
        assert built.num_instances() > 3


class TestOpticalDescription:
    def test_emitter_direction_checks(self, scene):
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
            scene.set_emitter(0, np.zeros((1, 3)), 0)
        for call in (lambda d: scene.set_emitter(0, d, 0), scene.update_emitter_direction):
            with pytest.raises(ValueError, match="^emitter direction must contain three values$"):
                call(np.array([0.0, 1.0]))
        with pytest.raises(TypeError):
            scene.set_emitter(type=0, direction=np.zeros(3), spectral_offset=0)
        scene.set_emitter(0, np.array([0, 0, 1, 9]), 0)
        scene.update_emitter_direction(np.array([0, 1, 0])[::-1])

    def test_sensor_record(self, scene):
        scene.set_sensor(1, 64, 32, 2.0, 3.0, np.arange(12), fov=10.0, projection_type=2)
        cfg = scene.sensor_config()
        assert cfg["camera_to_world"].tolist() == list(range(12)) + [0, 0, 0, 0]
        assert (cfg["type"], cfg["width"], cfg["height"], cfg["projection_type"]) == (1, 64, 32, 2)
        assert cfg["fov"] == float((np.float32(10.0) * np.float32(3.1415927)) / np.float32(180.0))
        scene.set_sensor(0, 1, 1, 1, 1, np.arange(20), fov=60)
        assert cfg["ortho_width"] == 2.0 and scene.sensor_config()["camera_to_world"].tolist() == list(range(16))
        assert scene.sensor_config()["fov"] == float(np.float32(np.pi / 3))
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
            scene.set_sensor(0, 1, 1, 1, 1, np.zeros((3, 4)))
        assert scene.sensor_config()["width"] == 1

    def test_spectral_table_and_modes(self, scene):
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
            scene.upload_spectral_params(np.zeros((2, 5)))
        scene.upload_spectral_params(np.arange(10.0)[::2])
        scene.set_thermal_mode(True, [8000, 10000.5])
        assert scene.thermal_mode() is True and scene.band_wavelengths() == [8000.0, 10000.5]
        with pytest.raises(RuntimeError):
            scene.set_thermal_mode(False, ["x"])
        assert scene.thermal_mode() is True
        with pytest.raises(TypeError):
            scene.set_thermal_mode(True, (1.0,))
        scene.set_repetitive(2, 10.5, 20)
        assert scene.repetitive_config() == (2, 10.5, 20.0)

    def test_clear_for_reuse_keeps_geometry(self, scene):
        scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
        scene.add_material(0, 0)
        scene.add_instance(0)
        scene.build()
        scene.set_thermal_mode(True, [1.0])
        scene.clear_for_reuse()
        assert scene.thermal_mode() is False and scene.band_wavelengths() == []
        assert scene.is_built() and scene.trace_closest([[0.2, 0.2, 1]], [[0, 0, -1]])["hit"][0]


class TestEmissionInputs:
    @pytest.fixture
    def twenty(self, scene):
        v, f = grid_mesh(2)
        scene.add_mesh(v, NO_NORMALS, np.vstack([f, f[:2]]))
        scene.add_instance(0)
        scene.add_instance(0, 3)
        return scene

    def test_primitive_temperatures_and_emissivities(self, twenty):
        assert twenty.n_primitives() == 20
        for name, noun in (("temperatures", "temperature"), ("emissivities", "emissivity")):
            setter = getattr(twenty, "set_primitive_" + name)
            with pytest.raises(ValueError, match=f"^Embree primitive {noun} count must equal n_primitives\\(\\)$"):
                setter(np.ones(10))
            with pytest.raises(ValueError, match=f"^{name} must be 1D$"):
                setter(np.ones((4, 5)))
            values = np.arange(20.0) / (1.0 if name == "temperatures" else 19.0)  # emissivities within [0, 1]
            setter(values)
            np.testing.assert_allclose(getattr(twenty, "get_primitive_" + name)(), values, rtol=1e-6)
        twenty.clear_primitive_temperatures()
        assert twenty.get_primitive_temperatures().shape == (0,)
        assert twenty.get_primitive_emissivities().shape == (20,)

    def test_sif_spectra(self, twenty):
        with pytest.raises(ValueError, match="^Embree SIF band count must be positive$"):
            twenty.set_primitive_sif_spectra(np.ones(7), 0)
        with pytest.raises(ValueError, match=r"^Embree primitive SIF spectrum size must equal bands \* n_primitives\(\)$"):
            twenty.set_primitive_sif_spectra(np.ones(20), 2)
        twenty.set_primitive_sif_spectra(np.ones((2, 20)), 2)
        with pytest.raises(ValueError, match="^Embree instance SIF band count must be positive$"):
            twenty.set_instance_sif_spectra(np.ones(2), -1)
        with pytest.raises(ValueError, match=r"^Embree instance SIF spectrum size must equal bands \* num_instances\(\)$"):
            twenty.set_instance_sif_spectra(np.ones(5), 2)
        twenty.set_instance_sif_spectra(np.ones(6), 3)
        twenty.clear_instance_sif_spectra()
        twenty.clear_primitive_sif_spectra()

    def test_instance_thermal_state(self, twenty):
        with pytest.raises(ValueError, match="^Embree instance turbid thermal state: every array length must equal num_instances\\(\\)$"):
            twenty.set_instance_turbid_thermal_state(np.ones(2), np.ones(2), np.ones(3), np.ones(2))
        twenty.set_instance_turbid_thermal_state(np.ones(2), np.ones(2), np.ones(2), np.ones(2))
        twenty.clear_instance_turbid_thermal_state()

    @pytest.mark.parametrize("stride, message", [
        (10, "Embree instance SIF source fields: invalid instance grid"),
        (12, None),
    ])
    def test_source_field_grid(self, twenty, stride, message):
        n, b, t, p = 2, 1, 2, 3
        args = (np.zeros(b * n * stride), np.zeros(b * n * t * p), np.zeros(b * n * stride * t * p),
                np.zeros(b * n * stride * t * p), np.zeros(3 * n), np.ones(3 * n), np.array([2, 2, 3, 1, 1, 1]),
                b, stride, t, p)
        if message:
            with pytest.raises(ValueError, match=f"^{message}$"):
                twenty.set_instance_sif_source_fields(*args)
        else:
            twenty.set_instance_sif_source_fields(*args)
            twenty.clear_instance_sif_source_fields()

    def test_source_field_shape_errors(self, twenty):
        with pytest.raises(ValueError, match="^Embree instance SIF source fields: dimensions must be positive$"):
            twenty.set_instance_sif_source_fields(*([np.zeros(0)] * 6), np.zeros(0), 1, 0, 1, 1)
        with pytest.raises(ValueError, match="^Embree instance SIF source fields: array length mismatch$"):
            twenty.set_instance_sif_source_fields(*([np.zeros(0)] * 6), np.zeros(0), 1, 1, 1, 1)
        # Shapes whose element count overflows 64 bits never match.
        big = 1 << 16
        with pytest.raises(ValueError, match="^Embree instance SIF source fields: array length mismatch$"):
            twenty.set_instance_sif_source_fields(*([np.zeros(0)] * 4), np.zeros(6), np.zeros(6),
                                                  np.ones(6), big, big, big, big)

    def test_arrays_are_read_in_logical_order(self, twenty):
        values = np.arange(40.0, dtype=np.float32)
        twenty.set_primitive_temperatures(values[::-2])  # reversed, strided view
        assert twenty.get_primitive_temperatures().tolist() == list(range(39, 0, -2))
        twenty.set_primitive_emissivities([0.5] * 20)  # a list is cast to float32
        assert twenty.get_primitive_emissivities().dtype == np.float32

    def test_zero_dimensional_array_counts_one_value(self, scene):
        scene.add_mesh(UNIT_TRIANGLE, NO_NORMALS, np.array([[0, 1, 2]]))
        scene.add_instance(0)
        scene.set_instance_turbid_thermal_state(np.array(300.0), [290.0], np.float32(0.5), np.array(0.95))
        scene.add_instance(0)
        with pytest.raises(ValueError, match="every array length must equal num_instances"):
            scene.set_instance_turbid_thermal_state(np.array(300.0), [290.0], 0.5, 0.95)

    def test_without_instances_only_empty_arrays_pass(self, scene):
        # The arrays are measured against the instance count, 0 here: empty ones are
        # the state of every instance, one value more is refused.
        assert scene.num_instances() == 0
        assert scene.set_instance_turbid_thermal_state(*([np.zeros(0)] * 4)) is None
        with pytest.raises(ValueError, match="every array length must equal num_instances"):
            scene.set_instance_turbid_thermal_state(*([np.zeros(1)] * 4))
        assert scene.set_instance_sif_source_fields(*([np.zeros(0)] * 6), np.zeros(0), 2, 3, 4, 5) is None
        with pytest.raises(ValueError, match="^Embree instance SIF source fields: array length mismatch$"):
            scene.set_instance_sif_source_fields(np.zeros(1), *([np.zeros(0)] * 5), np.zeros(0), 2, 3, 4, 5)


class TestOpticalMedia:
    @pytest.fixture
    def media(self, scene):
        for _ in range(2):
            scene.add_material(13, 0)
        scene.set_optical_turbid_media(np.array([[1.5, 0.5], [2.0, 0.0]]), [0, 1, 2, 5], [1, -1, 1, 1],
                                       [0.1, 0.2, 0.3, 0.4], [0, -1])
        return scene

    def test_load_and_read(self, media):
        assert media.num_optical_turbid_media() == 4 and media.material_medium_ids() == [0, -1]
        m = media.optical_turbid_medium(0)
        assert list(m) == ["leaf_area_density", "leaf_characteristic_length", "leaf_angle_type", "orientation",
                           "material_id", "projection_g"]
        assert m["leaf_area_density"] == 1.5 and m["leaf_characteristic_length"] == pytest.approx(0.1)
        assert m["material_id"] == 0 and m["projection_g"] == [0.5] * 91
        with pytest.raises(IndexError):
            media.optical_turbid_medium(-1)

    def test_failed_load_keeps_previous_media(self, media):
        media.add_material(0, 0)
        with pytest.raises(ValueError, match="^material_medium_ids length must equal the material count.$"):
            media.set_optical_turbid_media([1.0], [0], [1], [0.1], [0, -1])
        assert media.num_optical_turbid_media() == 4 and media.material_medium_ids() == [0, -1]

    @pytest.mark.parametrize("ids, direction, message", [
        (np.zeros((1, 2), np.int32), np.zeros((1, 4)), "active medium ids must be one-dimensional"),
        (np.zeros(9, np.int32), np.zeros(4), "At most 8 overlapping active turbid media are supported."),
        (np.zeros(2, np.int32), np.zeros(4), "direction must contain three values"),
        (np.array([0, 4], np.int32), np.zeros((3, 1)), "active medium ids contains an invalid id"),
    ])
    def test_free_path_checks(self, media, ids, direction, message):
        with pytest.raises(ValueError) as e:
            media.sample_combined_free_path(ids, direction, 0.5, 0.5)
        assert str(e.value) == message

    def test_free_path_samples(self, media):
        none = media.sample_combined_free_path(np.zeros(0, np.int32), [0, 0, 1], 0.5, 0.5)
        assert none == {"distance": 3.4028234663852886e+38, "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}
        s = media.sample_combined_free_path(np.array([0, 0]), [[0, 0, 1]], 0.5, 0.9)
        assert s["sigma_total"] == pytest.approx(1.5) and s["medium_id"] == 0 and s["selected_slot"] == 1
        assert s["distance"] == pytest.approx(np.log(2) / 1.5, rel=1e-6)

    def test_hotspot(self, media):
        with pytest.raises(ValueError, match="^source and observation directions need 3 values$"):
            media.conditional_hotspot_transmittance(99, 1.0, 1.0, 1.0, [0, 1], [0, 0, 1])
        with pytest.raises(IndexError):
            media.conditional_hotspot_transmittance(99, 1.0, 1.0, 1.0, [0, 0, 1], [0, 0, 1])
        assert media.conditional_hotspot_transmittance(0, 0.5, 0, 0, [0, 0, 1], [0, 0, 1]) == pytest.approx(np.exp(-0.5))
