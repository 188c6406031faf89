"""The CPU leaf-area sampler: leaf area conserved, samples inside the boundary,
normals distributed as the requested de Wit leaf-angle distribution, the debug
entry point and its refusals."""
import numpy as np
import pytest

from turbid_crowns import CUBE_TRIANGLES, CUBE_VERTICES, LEAF_ANGLE_CODES, crown, crowns, mesh_volume, sphere


@pytest.fixture
def scene(q):
    return q.EmbreeSceneManager()


def draw(q, scene, request, budget=256, seed=3, quality="preview", max_candidates=0):
    out = q._debug_turbid_samples_embree(scene, request, quality, seed, budget, max_candidates)
    return out["payload"]


def inside_sphere(points, vertices, triangles):
    """Solid-angle sum of the closed mesh seen from each point (about 4 pi inside)."""
    v = np.asarray(vertices, np.float64)
    a, b, c = (v[triangles[:, k]][None, :, :] - points[:, None, :] for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=2) for x in (a, b, c))
    num = np.einsum("pti,pti->pt", a, np.cross(b, c))
    den = (la * lb * lc + np.einsum("pti,pti->pt", a, b) * lc + np.einsum("pti,pti->pt", a, c) * lb
           + np.einsum("pti,pti->pt", b, c) * la)
    return (2.0 * np.arctan2(num, den)).sum(axis=1) > 6.0


@pytest.mark.parametrize("shape", ["cube", "sphere"])
def test_weights_sum_to_leaf_area_and_positions_inside(q, scene, shape):
    vertices, triangles = (CUBE_VERTICES, CUBE_TRIANGLES) if shape == "cube" else sphere(q, 1.5, 2)
    lad = 2.5
    payload = draw(q, scene, crown(vertices, triangles, lad=lad), budget=300)
    volume = mesh_volume(vertices, triangles)
    assert payload["weight"].dtype == np.float32 and len(payload["weight"]) == 300
    expected = lad * volume
    assert payload["weight"].astype(np.float64).sum() == pytest.approx(expected, rel=1e-6)
    positions = payload["position"].astype(np.float64)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    assert np.all(positions >= lo) and np.all(positions <= hi)
    assert np.all(inside_sphere(positions, vertices, triangles))
    assert np.allclose(np.linalg.norm(payload["normal"], axis=1), 1.0, atol=1e-5)


def test_multi_owner_pool_layout(q, scene):
    payload = draw(q, scene, crowns(3), budget=40)
    assert payload["owner_offsets"].tolist() == [0, 40, 80, 120]
    assert payload["instance_id"].tolist() == [1] * 40 + [2] * 40 + [3] * 40
    tags = payload["sample_id"] >> np.uint64(32)
    assert len(set(tags.tolist())) == 3
    assert len(set(payload["sample_id"].tolist())) == 120
    assert np.all(payload["candidates_tested"] == 160)  # one batch of 4 x budget fills a box-shaped crown
    for owner in range(3):
        run = payload["position"][40 * owner:40 * owner + 40, 0]
        assert np.all((run >= 2.0 * owner) & (run <= 2.0 * owner + 1.0))


def test_reseeding_keeps_owner_tags_and_draws_new_candidates(q, scene):
    a = draw(q, scene, crown(), seed=1)
    b = draw(q, scene, crown(), seed=2)
    assert np.array_equal(a["sample_id"] >> np.uint64(32), b["sample_id"] >> np.uint64(32))
    assert not np.array_equal(a["position"], b["position"])
    assert np.array_equal(a["position"], draw(q, scene, crown(), seed=1)["position"])


def zenith_pdf(code, theta):
    two_over_pi = 2.0 / np.pi
    return {
        "spherical": np.sin(theta),
        "planophile": two_over_pi * (1.0 + np.cos(2 * theta)),
        "erectophile": two_over_pi * (1.0 - np.cos(2 * theta)),
        "plagiophile": two_over_pi * (1.0 - np.cos(4 * theta)),
        "extremophile": two_over_pi * (1.0 + np.cos(4 * theta)),
        "uniform": np.full_like(theta, two_over_pi),
    }[code]


@pytest.mark.parametrize("code", LEAF_ANGLE_CODES)
def test_normal_zenith_follows_leaf_angle_distribution(q, scene, code):
    n = 4096
    payload = draw(q, scene, crown(lad_code=code), budget=n)
    theta = np.arccos(np.clip(payload["normal"][:, 2].astype(np.float64), -1.0, 1.0))
    assert np.all(theta <= np.pi / 2 + 1e-6)
    edges = np.linspace(0.0, np.pi / 2, 10)
    counts, _ = np.histogram(theta, bins=edges)
    fine = np.linspace(0.0, np.pi / 2, 9001)
    cdf = np.concatenate([[0.0], np.cumsum((zenith_pdf(code, fine[1:]) + zenith_pdf(code, fine[:-1])) / 2
                                           * np.diff(fine))])
    expected = n * np.diff(np.interp(edges, fine, cdf))
    # Scrambled quasi-random points sit far closer than Poisson noise; allow 4 sigma of it.
    assert np.all(np.abs(counts - expected) <= 4.0 * np.sqrt(expected) + 2.0), (counts, expected)
    azimuth = np.arctan2(payload["normal"][:, 1], payload["normal"][:, 0])
    az_counts, _ = np.histogram(azimuth, bins=8, range=(-np.pi, np.pi))
    assert np.all(np.abs(az_counts - n / 8) <= 4.0 * np.sqrt(n / 8))


def test_debug_result_shape_and_defaults(q, scene):
    out = q._debug_turbid_samples_embree(scene, crown(), "preview", 5)
    assert list(out) == ["payload", "_execution"]
    assert out["_execution"] == {"backend": "embree", "workflow": "_turbid_sampling_debug",
                                 "executor": "embree.cpp.turbid_sampling", "native": True}
    assert len(out["payload"]["sample_id"]) == 512  # the preview default budget
    assert out["payload"]["semantics"] == "scientific_leaf_area_integration_point"


@pytest.mark.parametrize("args, error, message", [
    (("medium", 1), ValueError, "unknown Turbid sampling quality: medium"),
    (("preview", 1, 4194304), OverflowError, "Turbid accepted sample budget exceeds the native candidate/index limit"),
    (("preview", 1, 8, 2**32), OverflowError, "Turbid candidate limit exceeds uint32 candidate indexing"),
    (("preview", 1, 8, 7), RuntimeError,
     "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed."),
])
def test_debug_refusals(q, scene, args, error, message):
    with pytest.raises(error) as raised:
        q._debug_turbid_samples_embree(scene, crown(), *args)
    assert str(raised.value) == message


def test_sphere_acceptance_needs_more_than_one_batch_when_limited(q, scene):
    v, t = sphere(q, 1.0, 1)
    payload = draw(q, scene, crown(v, t), budget=100)
    # About half of the box lies inside a sphere: more candidates than accepted samples.
    assert payload["candidates_tested"][0] >= 100
    with pytest.raises(RuntimeError, match="acceptance was too low"):
        draw(q, scene, crown(v, t), budget=100, max_candidates=120)


def test_bounds_and_volume_refusals(q, scene):
    request = crown()
    request["components"][0]["bounds_max"] = [1.0, 1.0, 1.00003]
    with pytest.raises(ValueError, match="^Turbid component bounds do not match closed triangle boundary$"):
        draw(q, scene, request)
    large = crown(CUBE_VERTICES * np.float32(2.0), lad=3.0e38)
    with pytest.raises(OverflowError, match="float-representable"):
        draw(q, scene, large, budget=1)
    offsets = crown()
    offsets["component_vertex_offsets"] = np.array([0, 8], np.uint64)
    with pytest.raises(ValueError, match="^Turbid per-owner geometry offsets must be supplied together$"):
        draw(q, scene, offsets)


def test_strided_and_fortran_arrays_sample_alike(q, scene):
    base = draw(q, scene, crown())
    strided = crown()
    wide = np.zeros((8, 6), np.float32)
    wide[:, ::2] = CUBE_VERTICES
    strided["vertices"] = wide[:, ::2]
    strided["triangles"] = np.asfortranarray(CUBE_TRIANGLES.astype(np.int64))
    other = draw(q, scene, strided)
    assert np.array_equal(base["position"], other["position"])


# --- an independent model of the candidate maths, written from the definitions ---
M32 = 0xFFFFFFFF


def mix(x):
    x ^= x >> 16
    x = (x * 0x7feb352d) & M32
    x ^= x >> 15
    x = (x * 0x846ca68b) & M32
    return x ^ (x >> 16)


def stream_key(seed, instance_id, component_id):
    h = mix((seed & M32) ^ 0x243f6a88)
    for word, constant in [(seed >> 32, 0x85a308d3), (instance_id & M32, 0x13198a2e), (instance_id >> 32, 0x03707344),
                           (component_id & M32, 0xa4093822), (component_id >> 32, 0x299f31d0)]:
        h = mix(h ^ word ^ constant)
    return h


def direction_numbers(dimension):
    starts = {0: None, 1: [0x80000000], 2: [0x80000000, 0xC0000000], 3: [0x80000000, 0xC0000000, 0x20000000],
              5: [0x80000000, 0x40000000, 0x60000000, 0x30000000]}
    if dimension == 0:
        return [0x80000000 >> j for j in range(32)]
    v = list(starts[dimension])
    while len(v) < 32:
        j = len(v)
        if dimension == 1:
            v.append(v[j - 1] ^ (v[j - 1] >> 1))
        elif dimension == 2:
            v.append(v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2))
        elif dimension == 3:
            v.append(v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3))
        else:
            v.append(v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4))
    return v


def scrambled(dimension, index, key):
    g = index ^ (index >> 1)
    x = 0
    for j, v in enumerate(direction_numbers(dimension)):
        if (g >> j) & 1:
            x ^= v
    salt = (dimension * 0x9e3779b9) & M32
    prefix, out = 0, 0
    for s in range(32):
        b = 31 - s
        c = (0x378D82F5 + s * 0x7A143595) & M32
        bit = ((x >> b) & 1) ^ (mix(prefix ^ key ^ c ^ salt) & 1)
        prefix = ((prefix << 1) | bit) & M32
        out |= bit << b
    return out


def unit(v):
    u = np.float32(v) * np.float32(2.0 ** -32) + np.float32(2.0 ** -33)
    return min(u, np.float32(0.99999994))


def test_positions_follow_the_scrambled_sobol_definition(q, scene):
    # The cube fills its box: candidates 0, 1, 2, ... are all accepted, position = unit values.
    payload = draw(q, scene, crown(instance_id=2**33 + 5, component_id=77), budget=24, seed=2**40 + 3)
    key = stream_key(2**40 + 3, 2**33 + 5, 77)
    assert (payload["sample_id"] & np.uint64(M32)).tolist() == list(range(24))
    for i in range(24):
        expected = [unit(scrambled(d, i, key)) for d in (0, 1, 2)]
        assert payload["position"][i].tolist() == [float(e) for e in expected], i
        # Spherical leaves: cos(zenith) is the zenith coordinate's unit value.
        assert payload["normal"][i][2] == pytest.approx(float(unit(scrambled(3, i, key))), abs=2e-7)
        phi = float(unit(scrambled(5, i, key))) * 2.0 * np.pi
        azimuth = np.arctan2(payload["normal"][i][1], payload["normal"][i][0]) % (2.0 * np.pi)
        assert abs((azimuth - phi + np.pi) % (2.0 * np.pi) - np.pi) < 1e-5, i


def test_unit_cube_weight_and_bound_tolerance(q, scene):
    payload = draw(q, scene, crown(lad=2.0), budget=4)
    assert payload["weight"].tolist() == [0.5] * 4
    assert payload["candidates_tested"].tolist() == [16]
    big = crown(CUBE_VERTICES * np.float32(100.0))
    big["components"][0]["bounds_max"] = [100.0, 100.0, 100.0005]  # within 1e-5 of the coordinate
    assert len(draw(q, scene, big, budget=8)["weight"]) == 8
    small = crown()
    small["components"][0]["bounds_min"] = [0.0, 0.0, 2e-5]
    with pytest.raises(ValueError, match="bounds do not match"):
        draw(q, scene, small)
