"""SIF finalisation and SIF source assembly on the CPU backend."""
import numpy as np
import pytest

from process_requests import assembly_request, sif_request


@pytest.fixture(scope="module")
def scene(q):
    return q.EmbreeSceneManager()


def finalize(q, scene, request):
    out = q.finalize_sif_process_cpu(scene, request)
    assert out["_execution"] == {"backend": "embree", "workflow": "sif_process_finalization",
                                 "executor": "embree.cpu.sif_process_finalization", "native": True}
    return out["payload"]


def assemble(q, scene, request):
    out = q.assemble_sif_source_cpu(scene, request)
    assert out["_execution"] == {"backend": "embree", "workflow": "sif_source_assembly",
                                 "executor": "embree.cpu.sif_source_assembly", "native": True}
    return out["payload"]


def test_finalisation_selects_bands_and_material_yields(q, scene):
    r = sif_request(n=3, bands=4)
    r["material_ids"] = np.int32([0, -1, 1])
    r["selected_band_indices"] = np.int32([1, 3])
    p = finalize(q, scene, r)
    assert list(p) == ["phi_f", "absorbed_top", "absorbed_bottom"]
    np.testing.assert_array_equal(p["phi_f"], np.float32([0.1, 0.0, 0.2]))
    np.testing.assert_array_equal(p["absorbed_top"], r["absorbed_top"][:, [1, 3]])
    np.testing.assert_array_equal(p["absorbed_bottom"], r["absorbed_bottom"][:, [1, 3]])


@pytest.mark.parametrize("element_phi_f", [None, "given"])
def test_element_yields_override_the_materials(q, scene, element_phi_f):
    r = sif_request(n=3, bands=2)
    r["selected_band_indices"] = np.int32([0, 1])
    if element_phi_f:
        r["element_phi_f"] = [0.0, 1.0, 0.25]
    else:
        r["element_phi_f"] = None
    p = finalize(q, scene, r)
    expected = [0.0, 1.0, 0.25] if element_phi_f else [0.1, 0.2, 0.1]
    np.testing.assert_array_equal(p["phi_f"], np.float32(expected))
    np.testing.assert_array_equal(p["absorbed_top"], r["absorbed_top"])  # every band selected: unchanged


def test_assembly_payload_lengths(q, scene):
    r = assembly_request(samples=10, bands=3, instances=2)
    r.update(cell_stride=8, theta_bins=2, phi_bins=4)
    p = assemble(q, scene, r)
    assert {k: v.shape[0] for k, v in p.items()} == {
        "spatial_field": 48, "orientation_field": 48, "joint_field": 384, "direct_joint_field": 384,
        "spatial_counts": 16, "orientation_counts": 16, "joint_counts": 128}
    assert p["joint_counts"].dtype == np.uint32 and p["joint_field"].dtype == np.float32


def random_assembly(instances=3, samples=300, bands=2):
    rng = np.random.default_rng(11)
    r = assembly_request(samples=samples, bands=bands, instances=instances)
    r["grid_dims"] = np.int32([[2, 3, 1], [1, 1, 4], [3, 3, 3]][:instances])
    r["bounds_min"] = np.float32([[0, 0, 0], [5, 5, 0], [-1, -1, -1]][:instances])
    r["bounds_max"] = np.float32([[2, 3, 1], [6, 6, 4], [1, 1, 1]][:instances])
    lo, hi = r["bounds_min"][r["instance_ids"]], r["bounds_max"][r["instance_ids"]]
    r["positions"] = (lo + rng.uniform(0, 1, (samples, 3)) * (hi - lo)).astype(np.float32)
    r["normals"] = rng.normal(size=(samples, 3)).astype(np.float32)
    r.update(cell_stride=30, theta_bins=3, phi_bins=4)
    return r


def test_assembly_keeps_each_instances_total_source(q, scene):
    r = random_assembly()
    p = assemble(q, scene, r)
    I, C, O, B = 3, 30, 12, 2
    spatial = p["spatial_field"].reshape(I, C, B) * p["spatial_counts"].reshape(I, C, 1)
    orientation = p["orientation_field"].reshape(I, O, B) * p["orientation_counts"].reshape(I, O, 1)
    joint = p["joint_field"].reshape(I, C, O, B) * p["joint_counts"].reshape(I, C, O, 1)
    direct = p["direct_joint_field"].reshape(I, C, O, B) * p["joint_counts"].reshape(I, C, O, 1)
    for i in range(I):
        mine = r["instance_ids"] == i
        total, direct_total = r["source"][:, mine].sum(1), r["direct_source"][:, mine].sum(1)
        np.testing.assert_allclose(spatial[i].sum(0), total, rtol=1e-5)
        np.testing.assert_allclose(orientation[i].sum(0), total, rtol=1e-5)
        np.testing.assert_allclose(joint[i].sum((0, 1)), total, rtol=1e-5)
        np.testing.assert_allclose(direct[i].sum((0, 1)), direct_total, rtol=1e-5)
    counts = p["joint_counts"].reshape(I, C, O)
    np.testing.assert_array_equal(counts.sum(2), p["spatial_counts"].reshape(I, C))
    np.testing.assert_array_equal(counts.sum(1), p["orientation_counts"].reshape(I, O))
    cells = r["grid_dims"].prod(1)
    for i in range(I):
        assert not p["spatial_counts"].reshape(I, C)[i, cells[i]:].any()


def test_assembly_fills_empty_bins_with_the_fallbacks(q, scene):
    r = random_assembly(instances=1, samples=5)
    r["positions"] = np.float32([[0.5, 0.5, 0.5]] * 5)
    r["normals"] = np.float32([[0, 0, 1]] * 5)
    p = assemble(q, scene, r)
    C, O, B = 30, 12, 2
    mean = r["source"].mean(1)
    spatial = p["spatial_field"].reshape(C, B)
    orientation = p["orientation_field"].reshape(O, B)
    joint = p["joint_field"].reshape(C, O, B)
    np.testing.assert_allclose(spatial, np.broadcast_to(mean, (C, B)), rtol=1e-6)  # one occupied cell holds the mean
    np.testing.assert_allclose(orientation, np.broadcast_to(mean, (O, B)), rtol=1e-6)
    np.testing.assert_allclose(joint, np.broadcast_to(mean, (C, O, B)), rtol=1e-6)
    np.testing.assert_allclose(p["direct_joint_field"].reshape(C, O, B),
                               np.broadcast_to(r["direct_source"].mean(1), (C, O, B)), rtol=1e-6)
    assert p["joint_counts"].sum() == 5


def test_assembly_skips_samples_outside_the_box_or_without_normal(q, scene):
    r = random_assembly(instances=1, samples=4)
    r["positions"] = np.float32([[0.5, 0.5, 0.5], [2.0, 3.0, 1.0], [2.01, 1.0, 0.5], [1.0, 1.0, 0.5]])
    r["normals"] = np.float32([[0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, 0]])
    p = assemble(q, scene, r)
    assert p["spatial_counts"].sum() == 2
    assert p["spatial_counts"][(0 * 3 + 2) * 2 + 1] == 1  # on bounds_max: the last cell
    assert p["orientation_counts"][0] == 2  # a downward normal counts as upward
