import numpy as np
import pytest


def check_arrays(mesh, n_vertices, n_faces):
    assert list(mesh) == ["vertices", "normals", "indices"]
    assert mesh["vertices"].shape == (n_vertices, 3) and mesh["vertices"].dtype == np.float32
    assert mesh["normals"].shape == (n_vertices, 3) and mesh["normals"].dtype == np.float32
    assert mesh["indices"].shape == (n_faces, 3) and mesh["indices"].dtype == np.int32
    for a in mesh.values():
        assert a.flags.c_contiguous
    if n_faces:
        assert mesh["indices"].min() >= 0 and mesh["indices"].max() < n_vertices


def outward_facing(mesh, center):
    v, f = mesh["vertices"].astype(np.float64), mesh["indices"]
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    face_normal = np.cross(b - a, c - a)
    return np.einsum("ij,ij->i", face_normal, (a + b + c) / 3 - center) > 0


def test_cylinder(q):
    m = q.make_cylinder(1, 2)
    check_arrays(m, 18, 16)
    assert np.allclose(m["vertices"][0], [1, 0, 0]) and np.allclose(m["vertices"][1], [1, 0, 2])
    assert m["indices"][:2].tolist() == [[0, 2, 1], [1, 2, 3]]
    assert m["indices"][-2:].tolist() == [[14, 16, 15], [15, 16, 17]]
    assert np.all(m["normals"][:, 2] == 0)
    v, f = m["vertices"].astype(np.float64), m["indices"]
    face_normal = np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]])
    centroid = (v[f[:, 0]] + v[f[:, 1]] + v[f[:, 2]]) / 3
    assert np.all(np.einsum("ij,ij->i", face_normal[:, :2], centroid[:, :2]) > 0)


@pytest.mark.parametrize("segments", [0, -3, -2**31])
def test_cylinder_needs_a_segment(q, segments):
    # Zero segments would divide the ring angle by zero (NaN vertices); fewer make no cylinder.
    with pytest.raises(ValueError, match="^make_cylinder segments must be at least 1$"):
        q.make_cylinder(1, 1, segments)
    check_arrays(q.make_cylinder(1, 1, 1), 4, 2)


@pytest.mark.parametrize("subdivisions, n_vertices, n_faces", [(0, 12, 20), (1, 72, 80), (2, 312, 320), (-4, 12, 20)])
def test_sphere_counts_and_geometry(q, subdivisions, n_vertices, n_faces):
    center = np.array([1, 2, 3], dtype=np.float64)
    m = q.make_sphere(2.0, center, subdivisions)
    check_arrays(m, n_vertices, n_faces)
    assert np.allclose(np.linalg.norm(m["vertices"] - center, axis=1), 2.0, atol=1e-5)
    assert np.allclose(np.linalg.norm(m["normals"], axis=1), 1.0, atol=1e-6)
    assert np.allclose((m["vertices"] - center) / 2.0, m["normals"], atol=1e-6)
    assert np.all(outward_facing(m, center))


def test_sphere_base_vertex_and_midpoint(q):
    m = q.make_sphere(1, [0, 0, 0], 1)
    assert np.allclose(m["vertices"][0], [-0.5257311, 0.8506508, 0], atol=1e-7)
    mid = m["normals"][0] + m["normals"][11]
    assert np.allclose(m["normals"][12], mid / np.linalg.norm(mid), atol=1e-6)
    assert q.make_sphere(1.0, [0, 0, 0])["indices"].shape == (320, 3)


@pytest.mark.parametrize("center, error", [
    (np.zeros((1, 3)), "array has incorrect number of dimensions: 2; expected 1"),
    ([0, 0], "center"),
])
def test_sphere_bad_center(q, center, error):
    with pytest.raises(ValueError, match=error):
        q.make_sphere(1, center)


def test_sphere_refuses_overflowing_subdivision(q):
    with pytest.raises(ValueError, match="32-bit"):
        q.make_sphere(1, [0, 0, 0], 14)


@pytest.mark.parametrize("args, nx, ny", [((), 1, 1), ((50, 50, 0, 30), 4, 4), ((50, 10, 0, 100), 1, 1),
                                          ((50, 0, 0, 100), 1, 1), ((10, 5, 0, 0), 1, 1), ((3, 1, 0, 1), 6, 2)])
def test_ground_plane_grid(q, args, nx, ny):
    m = q.make_ground_plane(*args)
    check_arrays(m, (nx + 1) * (ny + 1), 2 * nx * ny)
    assert np.all(m["normals"] == [0, 0, 1])
    v, f = m["vertices"].astype(np.float64), m["indices"]
    area = 0.5 * np.cross(v[f[:, 1]] - v[f[:, 0]], v[f[:, 2]] - v[f[:, 0]])[:, 2]
    half_w, half_h = (args + (50, 50))[:2] if args else (50, 50)
    assert np.isclose(area.sum(), 4 * half_w * half_h)  # covers the rectangle, all facing +z
    assert np.all(area >= 0)


def test_ground_plane_default_and_material_independence(q):
    m = q.make_ground_plane()
    assert m["vertices"].tolist() == [[-50, -50, 0], [50, -50, 0], [-50, 50, 0], [50, 50, 0]]
    assert m["indices"].tolist() == [[0, 1, 2], [1, 3, 2]]
    a, b = q.make_ground_plane(50, 50, 7, 100), q.make_ground_plane(50, 50, 0, 100)
    assert all(np.array_equal(a[k], b[k]) for k in a)


def test_ground_plane_refuses_overflowing_grid(q):
    with pytest.raises(ValueError, match="32-bit"):
        q.make_ground_plane(1e6, 1e6, 0, 1e-4)
