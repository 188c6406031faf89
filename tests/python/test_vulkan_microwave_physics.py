"""Vulkan microwave wavefront physics against host computations with the core microwave models: the periodic
tile, vegetation layers that scatter with their Mueller tables, trunk emission and trunk returns with the
trunk-ground double bounce, the isothermal bound and finite, non-negative outputs over random valid tables."""
import math

import numpy as np
import pytest

from cross_backend_scenes import box_mesh, square_mesh
from test_microwave import soil, trunk
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

TILE = 10.0
FREQUENCY = 1.4e9
DIHEDRAL_COSINES, DIHEDRAL_AZIMUTHS = 257, 256


def cosines(R):
    return np.linspace(0.0, 1.0, R).astype(np.float32)


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v)


# --------------------------------------------------------------------------- scenes and tables

def build_scene(q, context, parts, repetitions=0):
    """parts: (vertices, triangles) per optical material, in material order."""
    s = q.VulkanSceneManager(context, TRACE_SHADER)
    for k, (v, t) in enumerate(parts):
        material = s.add_material(0, -1)
        assert material == k
        s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), t, material), 0.0, 0.0, 0.0)
    if repetitions:
        s.set_repetitive(repetitions, TILE, TILE)
    s.build()
    return s


def ground(z=0.0):
    v, _, t = square_mesh((0.0, 0.0), (TILE, TILE), z)
    return v, t


def box(lo, hi):
    v, _, t = box_mesh(lo, hi)
    return v, t


def cylinder(q, centre, radius, height):
    m = q.make_cylinder(radius, height, 64)
    return m["vertices"] + np.float32([centre[0], centre[1], 0.0]), m["indices"]


def no_tables(R, S=1, V=0, T=0):
    """Every table of S soils, V vegetation layers and T trunks at zero, for the tests to fill."""
    return dict(soil_count=S, vegetation_count=V, trunk_count=T, response_table_size=R,
                passive_soil_table=np.zeros(4 * S * R, np.float32),
                active_soil_table=np.zeros(4 * S * R, np.float32),
                smooth_soil_table=np.zeros(2 * S * R, np.float32),
                vegetation_parameters=np.zeros(8 * V, np.float32), trunk_parameters=np.zeros(8 * T, np.float32),
                trunk_response_table=np.zeros(4 * T * R, np.float32),
                trunk_dihedral_scattering=np.zeros(DIHEDRAL_COSINES * 2 * DIHEDRAL_AZIMUTHS * T, np.float32),
                dihedral_ground_table=np.zeros(2 * S * R, np.float32),
                lut_info=np.zeros(8 * (V + T), np.uint32), mueller_lut=np.float32([]), cosine_cdf=np.float32([]),
                azimuth_cdf=np.float32([]))


def soil_tables(q, params, R):
    """Passive, active and smooth rows of one soil from the host models."""
    mu = cosines(R)
    return dict(passive_soil_table=q._evaluate_microwave_soil(FREQUENCY, params, mu).ravel(),
                active_soil_table=q._evaluate_microwave_soil(FREQUENCY, params, mu, True).ravel(),
                smooth_soil_table=q._evaluate_microwave_soil_reflectivity(FREQUENCY, params, mu).ravel())


def with_mueller(kwargs, entries, cosine_cdf, azimuth_cdf, record=0):
    """One scattering table (A x B x C entries of 4 x 4) for lut_info record `record`."""
    A, B, C = entries.shape[:3]
    lut = kwargs["lut_info"].copy()
    lut[8 * record:8 * record + 6] = [0, 0, 0, A, B, C]
    kwargs.update(lut_info=lut, mueller_lut=entries.astype(np.float32).ravel(),
                  cosine_cdf=cosine_cdf.astype(np.float32).ravel(), azimuth_cdf=azimuth_cdf.astype(np.float32).ravel())
    return kwargs


def cdfs_of(entries):
    """The CDFs of a table's intensity element, as a caller builds them."""
    A, B, C = entries.shape[:3]
    intensity = 0.5 * (entries[..., 0, 0] + entries[..., 0, 1] + entries[..., 1, 0] + entries[..., 1, 1])
    per_cosine = intensity.sum(axis=2)
    return np.cumsum(per_cosine, axis=1), np.cumsum(intensity, axis=2)


def isotropic_table(A=4, B=4, C=8):
    """Unpolarised isotropic scattering: half of the scattered intensity in each of I_H and I_V."""
    m = np.zeros((A, B, C, 4, 4))
    m[..., :2, :2] = 0.5 / (4 * math.pi)
    return m


def forward_table(A=4, B=4, C=8):
    """Depolarising, all into the cosine bin of the incident direction and the azimuth bin around it."""
    m = np.zeros((A, B, C, 4, 4))
    bin_solid_angle = (2.0 / B) * (2 * math.pi / C)
    for a in range(A):
        m[a, a, 0, :2, :2] = 0.5 / bin_solid_angle
    return m


def run(scene, active, kwargs, origins, directions, max_depth=8, air=0.0, tau=0.0, material_map=None):
    n = len(origins)
    o = np.zeros((n, 4), np.float32)
    d = np.zeros((n, 4), np.float32)
    o[:, :3], d[:, :3] = origins, directions
    return scene.run_microwave_wavefront(active_mode=active, max_depth=max_depth, air_temperature=air,
                                         atmosphere_tau=tau, origins=o, directions=d,
                                         material_map=np.int32(material_map), **kwargs)


def slanted(theta_deg, azimuth_deg=30.0):
    t, a = math.radians(theta_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.cos(a), math.sin(t) * math.sin(a), -math.cos(t)])


# --------------------------------------------------------------------------- the periodic tile

SMOOTH = soil(h=0.0, q=0.0)
ROUGH = soil(h=0.4, nv=1.0, nh=2.0, q=0.15, mv=0.18, model=1)


@pytest.mark.parametrize("params", [SMOOTH, ROUGH], ids=["smooth", "rough"])
@pytest.mark.parametrize("theta", [0.0, 40.0])
def test_soil_tile_rays_shifted_by_whole_tiles_agree_with_the_host_models(q, vk_context, params, theta):
    R = 401
    scene = build_scene(q, vk_context, [ground()], repetitions=30)
    kwargs = no_tables(R)
    kwargs.update(soil_tables(q, params, R))
    # Cover the diffuse part of the rough soil's reflection: no sky.
    origins = np.array([[2.5, 3.5, 10.0], [5.25, 7.75, 10.0], [9.5, 0.5, 10.0], [0.25, 9.75, 10.0]], np.float32)
    d = np.tile(slanted(theta), (len(origins), 1)).astype(np.float32)
    mu = np.float32([math.cos(math.radians(theta))])
    for active, model in ((False, q._evaluate_microwave_soil(FREQUENCY, params, mu)[0]),
                          (True, q._evaluate_microwave_soil(FREQUENCY, params, mu, True)[0])):
        base = run(scene, active, kwargs, origins, d, material_map=[0])
        expected = model if active else np.concatenate([model[:2], [0.0, 0.0]])
        np.testing.assert_allclose(base, np.tile(expected, (len(origins), 1)), rtol=2e-4, atol=1e-6)
        for shift in ((TILE, 0.0), (-3 * TILE, 2 * TILE), (12 * TILE, -5 * TILE)):
            moved = origins + np.float32([shift[0], shift[1], 0.0])
            np.testing.assert_array_equal(run(scene, active, kwargs, moved, d, material_map=[0]), base)


def test_sky_reflected_by_a_smooth_soil_through_the_atmosphere(q, vk_context):
    R, tau, air = 401, 0.04, 280.0
    scene = build_scene(q, vk_context, [ground()], repetitions=30)
    kwargs = no_tables(R)
    kwargs.update(soil_tables(q, SMOOTH, R))
    mu = math.cos(math.radians(40.0))
    out = run(scene, False, kwargs, np.float32([[5.0, 5.0, 10.0], [45.0, -15.0, 10.0]]),
              np.tile(slanted(40.0), (2, 1)), material_map=[0], air=air, tau=tau)
    tb_h, tb_v, r_h, r_v = q._evaluate_microwave_soil(FREQUENCY, SMOOTH, np.float32([mu]))[0]
    loss = math.exp(-tau / mu)
    sky = air * (1 - loss)
    expected = (np.array([tb_h, tb_v]) + np.array([r_h, r_v]) * sky) * loss + sky
    np.testing.assert_allclose(out[:, :2], np.tile(expected, (2, 1)), rtol=2e-4)
    assert np.all(out[:, 2:] == 0.0)


# --------------------------------------------------------------------------- vegetation layers

def layer_scene(q, context):
    """Soil (optical material 0) under a vegetation layer (material 1) at z = 2, tiled."""
    return build_scene(q, context, [ground(), ground(2.0)], repetitions=30)


def layer_tables(q, tau, omega, temperature, R=401):
    kwargs = no_tables(R, V=1)
    kwargs.update(soil_tables(q, SMOOTH, R))
    kwargs["vegetation_parameters"] = np.float32([tau, omega, temperature, 0, 0, 0, 0, 0])
    return kwargs


def many_rays(n, theta, seed=3):
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(0, TILE, n), rng.uniform(0, TILE, n), np.full(n, 6.0)]).astype(np.float32)
    return origins, np.tile(slanted(theta), (n, 1)).astype(np.float32)


def mean_and_error(values):
    return values.mean(axis=0), values.std(axis=0, ddof=1) / math.sqrt(len(values))


def test_active_layer_backscatter_reads_the_mueller_table(q, vk_context):
    """First order: the table's backscatter entry times 2 pi mu omega (1 - gamma^2), over the soil's two-way
    attenuated return; the isotropic table and the Rayleigh (water-cloud) layer differ from it."""
    tau, omega, theta = 0.4, 0.3, 35.0
    scene = layer_scene(q, vk_context)
    mu = math.cos(math.radians(theta))
    origins, d = many_rays(4, theta)
    gamma2 = math.exp(-2 * tau / mu)
    soil_return = q._evaluate_microwave_soil(FREQUENCY, SMOOTH, np.float32([mu]), True)[0]
    table = isotropic_table()
    A, B, C = table.shape[:3]
    # A polarised backscatter entry: incident cosine -mu, scattered +mu, azimuth difference pi.
    a, b, c = int((1 - mu) / 2 * A), int((1 + mu) / 2 * B), C // 2
    table[a, b, c, :2, :2] = [[0.3, 0.02], [0.03, 0.5]]
    results = {}
    for name, entries in (("table", table), ("isotropic", isotropic_table()), ("none", None)):
        kwargs = layer_tables(q, tau, omega, 290.0)
        if entries is not None:
            kwargs = with_mueller(kwargs, entries, *cdfs_of(entries))
        results[name] = run(scene, True, kwargs, origins, d, material_map=[0, 1])
    scale = 2 * math.pi * mu * omega * (1 - gamma2)
    hh, hv, vh, vv = 0.3, 0.02, 0.03, 0.5
    np.testing.assert_allclose(results["table"], np.tile(scale * np.array([hh, hv, vh, vv]) + gamma2 * soil_return,
                                                         (4, 1)), rtol=1e-5)
    iso = scale * 0.5 / (4 * math.pi)
    np.testing.assert_allclose(results["isotropic"][0], [iso, iso, iso, iso] + gamma2 * soil_return, rtol=1e-5)
    cloud = 0.75 * omega * mu * (1 - gamma2)
    np.testing.assert_allclose(results["none"][0], [cloud, 0, 0, cloud] + gamma2 * soil_return, rtol=1e-5)


def test_passive_layer_scatters_with_its_table_and_vanishes_with_its_depth(q, vk_context):
    """A forward-scattering table lets more of the soil through than an isotropic one; a layer of optical depth
    near 0 leaves the soil's brightness; without a table the layer is the tau-omega layer."""
    omega, temperature, theta = 0.5, 300.0, 40.0
    scene = layer_scene(q, vk_context)
    origins, d = many_rays(4096, theta)
    mu = math.cos(math.radians(theta))
    tb = q._evaluate_microwave_soil(FREQUENCY, SMOOTH, np.float32([mu]))[0]
    outcome = {}
    for name, entries in (("forward", forward_table()), ("isotropic", isotropic_table())):
        kwargs = with_mueller(layer_tables(q, 0.8, omega, temperature), entries, *cdfs_of(entries))
        outcome[name] = mean_and_error(run(scene, False, kwargs, origins, d, material_map=[0, 1]))
    (fm, fe), (im, ie) = outcome["forward"], outcome["isotropic"]
    assert np.all(np.abs(fm[:2] - im[:2]) > 6 * np.hypot(fe[:2], ie[:2]))
    # No U or V from a depolarising table.
    assert np.all(fm[2:] == 0.0) and np.all(im[2:] == 0.0)
    # The layer's effect falls in proportion to its optical depth, down to the bare soil's brightness.
    bare = no_tables(401, V=1)
    bare.update(soil_tables(q, SMOOTH, 401))
    for active in (False, True):
        soil_only = run(scene, active, bare, origins[:256], d[:256], material_map=[0, -1])
        for entries in (forward_table(), isotropic_table()):
            deviation = []
            for tau in (1e-2, 1e-4, 1e-6):
                kwargs = with_mueller(layer_tables(q, tau, omega, temperature), entries, *cdfs_of(entries))
                out = run(scene, active, kwargs, origins[:256], d[:256], material_map=[0, 1])
                deviation.append(np.abs(out - soil_only).mean(axis=0))
            deviation = np.array(deviation)
            assert np.all(deviation[1] <= deviation[0] / 20) and np.all(deviation[2] <= deviation[1] / 20)
            assert np.all(deviation[2] <= 1e-3 * np.abs(soil_only).max(axis=0) + 1e-9)
    np.testing.assert_allclose(soil_only[0], q._evaluate_microwave_soil(FREQUENCY, SMOOTH, np.float32([mu]), True)[0],
                               rtol=1e-4)


def test_a_conservative_isotropic_layer_over_a_black_soil_scatters_the_sky_into_view(q, vk_context):
    """Single scattering: of the sky's brightness over the upper hemisphere, an isotropic layer of albedo 1
    sends (1 - gamma) / (4 pi) per steradian into the view; what it scatters down dies in the black soil."""
    tau, air, tau_air, theta = 0.5, 250.0, 0.1, 40.0
    scene = layer_scene(q, vk_context)
    kwargs = no_tables(21, V=1)
    kwargs["vegetation_parameters"] = np.float32([tau, 1.0, 300.0, 0, 0, 0, 0, 0])
    entries = isotropic_table()
    kwargs = with_mueller(kwargs, entries, *cdfs_of(entries))
    origins, d = many_rays(8192, theta)
    m, e = mean_and_error(run(scene, False, kwargs, origins, d, air=air, tau=tau_air, material_map=[0, 1]))
    mu_view = math.cos(math.radians(theta))
    mu = (np.arange(100000) + 0.5) / 100000
    sky = air * (1 - np.exp(-tau_air / np.maximum(mu, 0.01)))
    scattered = (1 - math.exp(-tau / mu_view)) * 0.5 * sky.mean()  # (1 / 4 pi) * 2 pi * integral over mu
    loss = math.exp(-tau_air / mu_view)
    expected = scattered * loss + air * (1 - loss)
    assert np.all(np.abs(m[:2] - expected) <= 4 * e[:2] + 1e-4 * expected), (m, e, expected)


def steep_table(A=4, B=4, C=8):
    """Isotropic between the steep cosine bins (|cos| >= 0.5) only, so that no path runs along the tile."""
    m = np.zeros((A, B, C, 4, 4))
    for a in (0, A - 1):
        for b in (0, B - 1):
            m[a, b, :, :2, :2] = 0.5 * B / (8 * math.pi)
    return m


@pytest.mark.parametrize("table", [steep_table, forward_table], ids=["steep", "forward"])
def test_an_enclosure_in_equilibrium_images_to_its_temperature_on_every_ray(q, vk_context, table):
    """Steep upward rays from under a scattering layer, above a specular soil and beside a trunk whose
    emissivities are one minus their reflectivities, under an opaque atmosphere at the same temperature: every
    path ends on something at that temperature, so every ray sees exactly it (closure of each event's weights)."""
    temperature, R = 290.0, 21
    rng = np.random.default_rng(5)
    scene = build_scene(q, vk_context, [ground(), ground(2.0), box((4.0, 4.0, 0.0), (5.0, 5.0, 3.0))],
                        repetitions=4)

    def kirchhoff_rows():
        r = rng.uniform(0.0, 0.6, (R, 2))
        return np.column_stack([(1 - r) * temperature, r]).astype(np.float32).ravel()
    kwargs = no_tables(R, V=1, T=1)
    kwargs.update(passive_soil_table=kirchhoff_rows(), smooth_soil_table=np.ones(2 * R, np.float32),
                  vegetation_parameters=np.float32([0.6, 0.7, temperature, 0, 0, 0, 0, 0]),
                  trunk_parameters=np.float32([*trunk(), 0.0]), trunk_response_table=kirchhoff_rows())
    entries = table()
    kwargs = with_mueller(kwargs, entries, *cdfs_of(entries))
    n = 512
    origins = np.column_stack([rng.uniform(0, TILE, n), rng.uniform(0, TILE, n), np.full(n, 1.0)])
    zenith, azimuth = np.arccos(rng.uniform(0.5, 1.0, n)), rng.uniform(0, 2 * math.pi, n)
    up = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), np.cos(zenith)])
    out = run(scene, False, kwargs, origins, up, max_depth=200,
              air=temperature, tau=60.0, material_map=[0, 1, 2])
    np.testing.assert_allclose(out[:, :2], temperature, rtol=1e-4)
    assert np.all(out[:, 2:] == 0.0)


# --------------------------------------------------------------------------- trunks

def trunk_dihedral_table(q, soil_params, trunk_params, ground_reflectivity):
    """(HH, VV) per node of the double-bounce table: the host's trunk-ground backscatter over the ground's
    coherent reflectivity at the node's cosine, for a horizontal ground."""
    axis = trunk_params[4:7]
    axis_azimuth = math.atan2(axis[1], axis[0]) if math.sqrt(max(1 - axis[2] ** 2, 0)) >= 1e-6 else 0.0
    i, k = np.meshgrid(np.arange(DIHEDRAL_COSINES), np.arange(DIHEDRAL_AZIMUTHS), indexing="ij")
    mu = i.ravel() / (DIHEDRAL_COSINES - 1)
    phi = axis_azimuth + 2 * math.pi * k.ravel() / DIHEDRAL_AZIMUTHS
    s = np.sqrt(np.maximum(1 - mu * mu, 0))
    to_trunk = np.column_stack([s * np.cos(phi), s * np.sin(phi), -mu]).astype(np.float32)
    to_ground = to_trunk * np.float32([-1, -1, 1])
    normals = np.tile(np.float32([0, 0, 1]), (len(mu), 1))
    sigma = q._evaluate_microwave_trunk_ground(FREQUENCY, soil_params, trunk_params, to_trunk, to_ground, normals)
    gamma = ground_reflectivity(mu)
    return (sigma / np.where(gamma > 0, gamma, 1)).astype(np.float32).ravel()


def coherent_ground(q, soil_params):
    """Smooth Fresnel reflectivity (the trunk-ground model's permittivity) times the coherent loss."""
    k0 = 2 * math.pi * FREQUENCY / 2.998e8

    def reflectivity(mu):
        mu = np.maximum(np.abs(np.asarray(mu, np.float32)), np.float32(0.001))
        r = q._evaluate_microwave_soil_reflectivity(FREQUENCY, soil_params, mu, True)
        return r * np.exp(-(2 * k0 * soil_params[10] * mu) ** 2)[:, None]
    return reflectivity


def test_trunk_ground_double_bounce_follows_the_host_model(q, vk_context):
    soil_params = soil(model=2, s=0.01)
    trunk_params = trunk(radius=0.3, length=8.0, axis=tuple(unit([0.0, 0.15, 1.0])))
    R = 401
    scene = build_scene(q, vk_context, [ground(), cylinder(q, (5.0, 5.0), 0.3, 8.0)])
    gamma = coherent_ground(q, soil_params)
    kwargs = no_tables(R, T=1)
    kwargs.update(soil_tables(q, soil_params, R))
    kwargs["dihedral_ground_table"] = gamma(cosines(R)).astype(np.float32).ravel()
    kwargs["trunk_parameters"] = np.float32([*trunk_params, 0.0])
    kwargs["trunk_dihedral_scattering"] = trunk_dihedral_table(q, soil_params, trunk_params, gamma)
    thetas = [20.0, 30.0, 40.0, 50.0, 60.0]
    d = np.array([slanted(t, 0.0) for t in thetas], np.float32)
    hit = np.float32([5.0 - 0.3, 5.02, 2.0])  # on the side facing the radar, off the facets' edges
    origins = hit - 3.0 * d
    out = run(scene, True, kwargs, origins, d, material_map=[0, 1])
    to_ground = d * np.float32([-1, -1, 1])
    expected = q._evaluate_microwave_trunk_ground(FREQUENCY, soil_params, trunk_params, d, to_ground,
                                                  np.tile(np.float32([0, 0, 1]), (len(d), 1)))
    assert np.all(expected > 0) and np.ptp(expected[:, 0]) > 0.2 * expected[:, 0].max()
    np.testing.assert_allclose(out[:, 0], expected[:, 0], rtol=0.03)
    np.testing.assert_allclose(out[:, 3], expected[:, 1], rtol=0.03)
    assert np.all(out[:, 1:3] == 0.0)


def test_trunk_emission_and_direct_return_come_from_its_response_table(q, vk_context):
    """A nadir ray on the flat top of a box trunk above the ground: passive, the trunk's emission (reflecting a
    cold sky); active, the response table's return (the double-bounce leg runs into the trunk itself)."""
    R = 11
    scene = build_scene(q, vk_context, [ground(), box((4.0, 4.0, 0.5), (6.0, 6.0, 5.0))])
    rows = q._evaluate_microwave_trunk(FREQUENCY, trunk(), cosines(R))
    kwargs = no_tables(R, T=1)
    kwargs.update(trunk_parameters=np.float32([*trunk(), 0.0]), trunk_response_table=rows.ravel(),
                  trunk_dihedral_scattering=np.ones(DIHEDRAL_COSINES * 2 * DIHEDRAL_AZIMUTHS, np.float32),
                  dihedral_ground_table=np.ones(2 * R, np.float32))
    origins, d = np.float32([[5.0, 5.0, 10.0]]), np.float32([[0.0, 0.0, -1.0]])
    passive = run(scene, False, kwargs, origins, d, material_map=[0, 1])[0]
    np.testing.assert_allclose(passive, [rows[-1, 0], rows[-1, 1], 0.0, 0.0], rtol=1e-6)
    kwargs["trunk_response_table"] = np.ones(4 * R, np.float32)
    np.testing.assert_allclose(run(scene, True, kwargs, origins, d, material_map=[0, 1])[0], [1, 1, 1, 1])


# --------------------------------------------------------------------------- random valid tables

def jones_mueller(j):
    """Mueller matrix on (I_H, I_V, U, V) of a Jones matrix on (E_H, E_V)."""
    a = np.array([[1, 0, 0, 0], [0, 0, 0, 1], [0, 1, 1, 0], [0, 1j, -1j, 0]])
    m = a @ np.kron(j, j.conj()) @ np.linalg.inv(a)
    assert np.allclose(m.imag, 0.0)
    return m.real


def random_valid_mueller(rng, A=4, B=4, C=8):
    """Each entry a sum of two random Jones-matrix Mueller matrices (physical), scaled at random, then the whole
    table scaled so that no polarisation gains power: scattered out of an incident bin, or into a scattered one."""
    m = np.zeros((A, B, C, 4, 4))
    for idx in np.ndindex(A, B, C):
        for _ in range(2):
            j = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
            m[idx] += rng.uniform(0.05, 1.0) * jones_mueller(j)
    solid = (2.0 / B) * (2 * math.pi / C)
    out_of = (m[..., :2, :2].sum(axis=3)).sum(axis=(1, 2)).max() * solid   # per incident bin and polarisation
    into = (m[..., :2, :2].sum(axis=4)).sum(axis=(0, 2)).max() * (2.0 / A) * (2 * math.pi / C)
    return m / max(out_of, into) * rng.uniform(0.5, 1.0)


def random_tables(q, rng, temperature, R=21):
    """One soil, one vegetation layer with a random scattering table and one trunk, all at `temperature`:
    emissivity + reflectivity <= 1, albedo in [0, 1]."""
    kwargs = no_tables(R, V=1, T=1)

    def emitting_rows():
        r = rng.uniform(0.0, 0.6, (R, 2))
        e = rng.uniform(0.0, 1.0, (R, 2)) * (1 - r)
        return np.column_stack([e * temperature, r]).astype(np.float32).ravel()
    kwargs.update(passive_soil_table=emitting_rows(),
                  active_soil_table=rng.uniform(0, 0.3, 4 * R).astype(np.float32),
                  smooth_soil_table=rng.uniform(0, 1, 2 * R).astype(np.float32),
                  dihedral_ground_table=rng.uniform(0, 1, 2 * R).astype(np.float32),
                  vegetation_parameters=np.float32([rng.uniform(0.05, 2.0), rng.uniform(0, 1), temperature,
                                                    0, 0, 0, 0, 0]),
                  trunk_parameters=np.float32([*trunk(temperature=temperature), 0.0]),
                  trunk_response_table=emitting_rows(),
                  trunk_dihedral_scattering=rng.uniform(0, 0.5, DIHEDRAL_COSINES * 2 * DIHEDRAL_AZIMUTHS)
                  .astype(np.float32))
    entries = random_valid_mueller(rng)
    return with_mueller(kwargs, entries, *cdfs_of(entries))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_valid_tables_keep_an_isothermal_scene_at_most_at_its_temperature(q, vk_context, seed):
    temperature = 290.0
    scene = build_scene(q, vk_context, [ground(), ground(2.0), box((4.0, 4.0, 0.0), (5.0, 5.0, 3.0))],
                        repetitions=4)
    kwargs = random_tables(q, np.random.default_rng(seed), temperature)
    n = 2048
    origins = np.vstack([many_rays(n, 0.0, seed)[0], many_rays(n, 40.0, seed + 7)[0]])
    d = np.vstack([many_rays(n, 0.0)[1], many_rays(n, 40.0)[1]])
    # Air at the same temperature, no atmosphere, a cold sky.
    passive = run(scene, False, kwargs, origins, d, air=temperature, material_map=[0, 1, 2])
    active = run(scene, True, kwargs, origins, d, air=temperature, material_map=[0, 1, 2])
    assert np.all(np.isfinite(passive)) and np.all(np.isfinite(active))
    assert np.all(passive[:, :2] >= -1e-3)
    assert np.all(active >= 0.0)
    m, e = mean_and_error(passive[:, :2])
    assert np.all(m <= temperature + 3 * e + 1e-3), (m, e)
    assert np.any(passive[:, 2:] != 0.0)  # the polarising tables make U and V
