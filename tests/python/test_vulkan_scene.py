"""The Vulkan scene from Python, on the machine's real device: the same scene as
the CPU's answers the same closest-hit queries, and the binding bodies convert
and refuse their arguments as the CPU class does."""
import gc
import math

import numpy as np
import pytest

from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

NO_NORMALS = np.zeros((0, 3), np.float32)
BOX = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 4, 6], [0, 6, 2],
                [1, 3, 7], [1, 7, 5], [0, 1, 5], [0, 5, 4], [2, 6, 7], [2, 7, 3]], np.int32)


def box_vertices(lo, hi):
    return np.array([[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]]
                     for i in range(8)], np.float32)


def placed(rotation, translation):
    return np.hstack([np.asarray(rotation, np.float32), np.asarray(translation, np.float32)[:, None]]).ravel()


def rot_z(deg, scale=1.0):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return scale * np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def rot_x(deg):
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


MIRROR_X = np.diag([-1.0, 1.0, 1.0])

# Instances of the box mesh: plain, rotated about z and x, uniformly scaled, mirrored.
BOX_PLACEMENTS = [
    placed(np.eye(3), (-4.0, -4.0, 0.0)),
    placed(rot_z(30) @ rot_x(20), (3.0, -3.0, 0.5)),
    placed(rot_z(-45, 0.5), (-3.0, 3.0, 0.25)),
    placed(MIRROR_X @ rot_z(15), (3.5, 3.5, 0.0)),
]


def fill(scene, vulkan):
    """Ground with vertex normals (material 0), a unit box without normals
    (material 1) placed four times and a smooth-shaded pyramid (material 2)."""
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.5, 0.6, 0.3, 0.4, 0.35, 0.45], np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, 2)
    scene.add_material(13, 4)
    ground = np.array([[-8, -8, 0], [8, -8, 0], [8, 8, 0], [-8, 8, 0]], np.float32)
    scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    scene.add_mesh(box_vertices((-1, -1, 0.1), (1, 1, 2)), NO_NORMALS, BOX, 1)
    apex = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0], [0, 0, 1.5]], np.float32)
    smooth = apex + np.float32([0, 0, 0.8])  # outward and upward, like the faces
    smooth /= np.linalg.norm(smooth, axis=1, keepdims=True)
    scene.add_mesh(apex, smooth.astype(np.float32),
                   np.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]], np.int32), 2)
    scene.add_instance(0, 0.0, 0.0, 0.0, 1.0)
    scene.add_instances_xform(1, np.stack(BOX_PLACEMENTS))
    scene.add_instance(2, 0.0, 0.0, 0.0, 1.5)
    scene.build()


def query_rays():
    """Rays from above onto the boxes, pyramid and ground; rays from inside each
    box (back faces); slanted rays; rays that leave the scene."""
    rng = np.random.default_rng(7)
    origins, directions = [], []
    for x, y in rng.uniform(-7.5, 7.5, (120, 2)):
        origins.append((x, y, 6.0))
        directions.append((0.05 * x, -0.03 * y, -1.0))
    for p in BOX_PLACEMENTS:
        m = p.reshape(3, 4)
        centre = m[:, :3] @ np.array([0.0, 0.0, 1.0]) + m[:, 3]
        for d in rng.normal(size=(12, 3)):
            origins.append(tuple(centre))
            directions.append(tuple(d))
    for _ in range(40):
        o = rng.uniform(-6, 6, 3) + np.array([0, 0, 3.5])
        origins.append(tuple(o))
        directions.append(tuple(rng.normal(size=3)))
    for x, y in rng.uniform(-5, 5, (20, 2)):
        origins.append((x, y, 7.0))
        directions.append((0.1, 0.2, 1.0))  # upward: misses
    return np.array(origins, np.float32), np.array(directions, np.float32)


@pytest.fixture(scope="module")
def scenes(q, vk_context):
    cpu = q.EmbreeSceneManager()
    fill(cpu, False)
    gpu = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    fill(gpu, True)
    return cpu, gpu


def test_same_scene_gives_the_same_closest_hits_as_the_cpu(scenes):
    cpu, gpu = scenes
    origins, directions = query_rays()
    a = cpu.trace_closest(origins, directions)
    b = gpu.trace_closest(origins, directions)
    assert a["hit"].sum() >= 150 and (~a["hit"]).sum() >= 20
    assert a["is_back_face"].sum() >= 40  # rays from inside the boxes
    for key in ("hit", "instance_id", "primitive_id", "global_primitive_id", "material_id", "is_back_face"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    np.testing.assert_allclose(b["t"], a["t"], rtol=1e-6, atol=1e-4)
    hit = a["hit"]
    for key in ("normal", "geometric_normal"):
        np.testing.assert_allclose(b[key][hit], a[key][hit], atol=1e-4, err_msg=key)
        np.testing.assert_array_equal(b[key][~hit], np.tile([0, 0, 1], ((~hit).sum(), 1)))
        assert (np.einsum("ij,ij->i", b[key][hit], directions[hit]) <= 1e-6).all()  # facing the ray
    assert set(np.unique(b["instance_id"][hit])) == {0, 1, 2, 3, 4, 5}


def test_misses_report_t_max_and_no_ids_on_both_backends(scenes):
    origins = np.array([[0, 0, 9.0], [2, 2, 9.0]], np.float32)
    directions = np.array([[0, 0, 1.0], [0.3, 0, 1.0]], np.float32)
    for scene in scenes:
        r = scene.trace_closest(origins, directions, t_max=50.0)
        assert not r["hit"].any()
        np.testing.assert_array_equal(r["t"], [50.0, 50.0])
        for key in ("instance_id", "primitive_id", "global_primitive_id", "material_id"):
            np.testing.assert_array_equal(r[key], [-1, -1])
        assert not r["is_back_face"].any()


def test_reflectance_of_each_band_with_leaf_back_sides(scenes):
    _, gpu = scenes
    origins = np.array([[-4.0, -4.0, 6.0], [0.0, 0.0, 0.2], [6.0, -6.0, 1.0], [0, 0, 30.0]], np.float32)
    directions = np.array([[0, 0, -1.0], [0.01, 0.01, 1.0], [0, 0, -1.0], [0, 0, 1.0]], np.float32)
    r = gpu.trace_closest(origins, directions)
    assert list(r["material_id"]) == [1, 2, 0, -1]
    assert r["is_back_face"][1]
    np.testing.assert_array_equal(r["reflectance"], np.float32([[0.5, 0.6], [0.35, 0.45], [0.1, 0.2], [0, 0]]))


def test_query_shapes_dtypes_and_layouts(q, scenes):
    _, gpu = scenes
    empty = gpu.trace_closest(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))
    assert empty["normal"].shape == (0, 3) and empty["reflectance"].shape == (0, 2)
    origins, directions = query_rays()
    reference = gpu.trace_closest(origins, directions)
    strided = gpu.trace_closest(np.asfortranarray(origins.astype(np.float64)), directions[::1].copy(order="F"))
    np.testing.assert_array_equal(strided["primitive_id"], reference["primitive_id"])
    wide = np.zeros((len(origins), 6), np.float32)
    wide[:, ::2] = directions
    np.testing.assert_array_equal(gpu.trace_closest(origins, wide[:, ::2])["t"], reference["t"])
    for bad in (np.zeros((len(origins), 4), np.float32), np.zeros((len(origins) + 1, 3), np.float32),
                np.zeros(3, np.float32)):
        with pytest.raises(ValueError, match=r"origins and directions must have matching shape \(N, 3\)"):
            gpu.trace_closest(origins, bad)
    # Rays no backend can trace are refused as on the CPU class, before any device work.
    nan_origin = origins[:2].copy()
    nan_origin[1, 0] = np.nan
    for args, kwargs in (((nan_origin, directions[:2]), {}), ((origins[:2], np.zeros((2, 3), np.float32)), {}),
                         ((origins[:2], directions[:2]), {"t_min": -1.0}),
                         ((origins[:2], directions[:2]), {"t_min": 2.0, "t_max": 1.0})):
        with pytest.raises(ValueError):
            gpu.trace_closest(*args, **kwargs)


def test_reflectance_has_no_columns_without_bands(q, vk_context):
    s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    s.add_mesh(box_vertices((0, 0, 0), (1, 1, 1)), NO_NORMALS, BOX)
    s.set_num_bands(0)
    s.build()
    r = s.trace_closest(np.float32([[0.5, 0.5, 3]]), np.float32([[0, 0, -1]]))
    assert r["hit"][0] and r["reflectance"].shape == (1, 0)


def new_scene(q, vk_context):
    s = q.VulkanSceneManager(vk_context, TRACE_SHADER)
    s.add_mesh(box_vertices((0, 0, 0), (1, 1, 1)), NO_NORMALS, BOX)
    return s


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_instance(0), TypeError, None),
    (lambda s: s.add_instance_xform(0, np.zeros(11, np.float32)), ValueError, "transform must contain 12 floats"),
    (lambda s: s.update_instance_transform(0, np.zeros((2, 4), np.float32)), ValueError,
     "transform must contain 12 floats"),
    (lambda s: s.add_instances_xform(0, np.zeros((5, 11), np.float32)), ValueError,
     r"transforms must have shape \(N, 12\)"),
    (lambda s: s.update_instance_transform(3, np.eye(3, 4, dtype=np.float32)), IndexError,
     "Vulkan instance id is outside the scene"),
    (lambda s: s.add_mesh(np.zeros((3, 2), np.float32), NO_NORMALS, BOX), ValueError,
     r"vertices, normals, and indices must have shape \(N, 3\)"),
    (lambda s: s.set_primitive_temperatures(np.zeros((12, 1), np.float32)), ValueError, "temperatures must be 1D"),
    (lambda s: s.set_primitive_emissivities(np.zeros(3, np.float32)), ValueError,
     r"Vulkan primitive emissivity count must equal n_primitives\(\)"),
    (lambda s: s.update_spectral_params(-1, np.zeros(1, np.float32)), IndexError,
     "Vulkan spectral update is outside the buffer"),
    (lambda s: s.trace_closest(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)), RuntimeError,
     "Vulkan: build the scene before tracing rays"),
    (lambda s: s.refit_ias(), RuntimeError, "Vulkan: build the scene before updating instance transforms"),
    (lambda s: s.build_reuse_geometry(), RuntimeError, "Vulkan: no acceleration structures to reuse; call build first"),
    # Direction and camera arrays are one-dimensional on every backend.
    (lambda s: s.set_emitter(0, np.float32([[0, 0, 1]]), 0), ValueError,
     "^array has incorrect number of dimensions: 2; expected 1$"),
    (lambda s: s.update_emitter_direction(np.float32([[0], [0], [1]])), ValueError,
     "^array has incorrect number of dimensions: 2; expected 1$"),
    (lambda s: s.set_sensor(0, 4, 4, 1.0, 1.0, np.eye(3, 4, dtype=np.float32)), ValueError,
     "^array has incorrect number of dimensions: 2; expected 1$"),
    (lambda s: s.set_emitter(0, np.float32([0, 1]), 0), ValueError, "^emitter direction must contain three values$"),
])
def test_refused_calls(q, vk_context, call, error, message):
    s = new_scene(q, vk_context)
    s.add_instance(0, 0.0, 0.0, 0.0)
    with pytest.raises(error, match=message):
        call(s)
    assert s.num_instances() == 1 and not s.is_built()
    assert s.sensor_config()["width"] == 0  # no refused call set the camera


def test_transforms_of_any_shape_and_instance_batches(q, vk_context):
    s = new_scene(q, vk_context)
    m = np.array([[1, 0, 0, 2], [0, 1, 0, 3], [0, 0, 1, 4]], np.float32)
    assert s.add_instance_xform(0, m) == 0
    assert s.add_instance_xform(0, m.ravel()[None, :]) == 1
    assert s.add_instances_xform(0, np.zeros((0, 12), np.float32)) == 2
    assert s.add_instances_xform(0, np.stack([m.ravel()] * 3)) == 2
    g = s.primitive_geometry()
    np.testing.assert_array_equal(g["vertices"][0], g["vertices"][12])
    assert s.n_primitives() == 60 and s.get_instance_primitive_offsets() == [0, 12, 24, 36, 48, 60]
    s.upload_spectral_params(np.arange(6, dtype=np.float32).reshape(2, 3))
    s.update_spectral_params(4, np.array([[9, 9]], np.float32))
    s.build()
    assert s.aabb() == ((2.0, 3.0, 4.0), (3.0, 4.0, 5.0))
    assert s.geometry_build_revision() == 1


def test_a_bad_parameter_entry_adds_no_material(q, vk_context):
    s = new_scene(q, vk_context)
    assert s.add_material(0, 0, [0.5]) == 0
    with pytest.raises(Exception):
        s.add_material(0, 0, [0.5, "leaf"])
    assert s.add_material(13, 4) == 1  # the refused call added nothing
    s.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]), np.int32([0, -1]))
    assert s.num_optical_turbid_media() == 1 and s.material_medium_ids() == [0, -1]


def test_scene_keeps_its_context_alive(q):
    from vulkan_support import open_context
    s = q.VulkanSceneManager(open_context(q), TRACE_SHADER)
    gc.collect()
    s.add_mesh(box_vertices((0, 0, 0), (1, 1, 1)), NO_NORMALS, BOX)
    s.build()
    assert s.trace_closest(np.float32([[0.5, 0.5, 2]]), np.float32([[0, 0, -1]]))["hit"][0]


def test_strided_and_fortran_inputs_give_the_same_scene(q, vk_context):
    vertices = box_vertices((0, 0, 0), (1, 1, 1))
    wide = np.zeros((8, 6), np.float32)
    wide[:, ::2] = vertices
    plain, strided = new_scene(q, vk_context), q.VulkanSceneManager(vk_context, TRACE_SHADER)
    strided.add_mesh(wide[:, ::2], NO_NORMALS, np.asfortranarray(BOX.astype(np.int64)))
    for s in (plain, strided):
        s.add_instance(0, 0.5, 0.0, 0.0)
    np.testing.assert_array_equal(plain.primitive_geometry()["vertices"], strided.primitive_geometry()["vertices"])
    temperatures = np.arange(24, dtype=np.float32)
    strided.set_primitive_temperatures(temperatures[::2])
    np.testing.assert_array_equal(strided.get_primitive_temperatures(), temperatures[::2])
