"""The oldest check of thermal radiation, built into either backend's scene manager: an isothermal
enclosure. A periodic tile closed below by the ground, everything at one temperature T under a sky of
Planck radiance B(T): whatever the emissivities, every camera image reads B(lambda, T) and every face
receives sigma T^4. Between two parallel plates of other temperatures the radiosity balance gives each
plate's irradiance."""
import numpy as np

from cross_backend_scenes import camera_matrix, leaf_cluster
from scene_kit import SpectralTable, box_mesh, look_at, planck, square_mesh

NO_NORMALS = np.zeros((0, 3), np.float32)
SIGMA = 5.6703744e-8
T = 300.0
TILE = 10.0
WAVELENGTHS = [8000.0, 10000.0, 12000.0]  # nm
# Mesh-leaf tables (front, back reflectance, transmittance); in thermal mode the first value is the
# emissivity. Only the last has 2 r + t = 1, which the leaves once needed to read B(T).
LEAF_TABLES = [(0.05, 0.05, 0.05), (0.02, 0.02, 0.0), (0.0, 0.0, 0.0), (0.3, 0.3, 0.4)]
# One cluster of leaves per table; the first reaches across the tile wall at x = 0.
LEAF_CENTRES = [(0.4, 2.5, 1.6), (3.0, 7.0, 2.2), (6.0, 3.0, 1.3), (8.5, 7.5, 2.4)]
CAMERAS = {
    "above": (0, TILE, camera_matrix(TILE, 0.0)[:3].ravel(), 60.0),  # orthographic over the tile
    "inside": (1, 1.0, look_at((5.0, 5.0, 1.2), (8.0, 7.0, 2.2)), 80.0),  # perspective within the leaves
}


def planck_bands(temperature=T):
    return np.array([planck(w, temperature) for w in WAVELENGTHS])


def camera_enclosure(s, camera, crown=False):
    """A ground of emissivities 0.3, 0.7 and 0.98 in the three bands under clusters of mesh leaves of the
    LEAF_TABLES and, with `crown`, a vegetation volume resting on the ground whose leaves emit 0.3 and
    scatter 0.7; everything at T in thermal mode under the sky B(lambda, T)."""
    table = SpectralTable(len(WAVELENGTHS))
    ground = table.add([0.3, 0.7, 0.98])
    leaves = [table.add(*t) for t in LEAF_TABLES]
    volume = table.add(0.3, 0.3, 0.4)
    sun = table.add(0.0)
    sky = table.add(planck_bands())
    s.set_num_bands(len(WAVELENGTHS))
    s.upload_spectral_params(table.array())
    ground_material = s.add_material(0, ground, [0.0, 0.0, T])
    # The scalars are what a user gives for the optical run: the leaf's reflectance and transmittance.
    leaf_materials = [s.add_material(13, at, [t[0], t[2], T]) for at, t in zip(leaves, LEAF_TABLES)]
    volume_material = s.add_material(13, volume, [0.3, 0.4, T])
    v, n, f = square_mesh((0.0, 0.0), (TILE, TILE), 0.0)
    s.add_instance(s.add_mesh(v, n, f, ground_material), 0.0, 0.0, 0.0, 1.0)
    for k, (material, centre) in enumerate(zip(leaf_materials, LEAF_CENTRES)):
        v, n, f = leaf_cluster(centre, 0.6, 40, k + 1)
        s.add_instance(s.add_mesh(v, n, f, material), 0.0, 0.0, 0.0, 1.0)
    if crown:
        v, n, f = box_mesh((1.0, 4.0, 0.0), (5.0, 9.0, 1.5))
        s.add_instance(s.add_mesh(v, n, f, volume_material), 0.0, 0.0, 0.0, 1.0)
        media = [-1] * (volume_material + 1)
        media[volume_material] = 0
        s.set_optical_turbid_media(np.float32([0.8]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.array(media, np.int32))
    s.set_emitter(0, np.float32([0.0, 0.0, 1.0]), sun)
    s.set_sky(sky)
    s.set_repetitive(20, TILE, TILE)
    kind, extent, matrix, fov = CAMERAS[camera]
    s.set_sensor(kind, 8, 8, extent, extent, np.asarray(matrix, np.float32), fov)
    s.set_thermal_mode(True, WAVELENGTHS)
    s.build()
    return s


def assert_reads_planck(result):
    """The image's per-band mean is B(lambda, T) within 3 standard errors of the mean or 1e-4, whichever is
    larger."""
    image, se = result["payload"], result["standard_error"]
    n = image.shape[0] * image.shape[1]
    mean, error = image.mean(axis=(0, 1)), np.sqrt((se.astype(np.float64) ** 2).sum(axis=(0, 1))) / n
    b = planck_bands()
    assert np.all(np.abs(mean / b - 1.0) <= np.maximum(3.0 * error / b, 1e-4)), (mean / b, error / b)


def grid_square(lo, hi, z, cells, up=True):
    """The square [lo, hi]^2 at height z as cells x cells squares of two triangles, facing +z (or -z)."""
    xs = np.linspace(lo, hi, cells + 1)
    v = np.array([[x, y, z] for y in xs for x in xs], np.float32)
    f = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            b, c, d = a + 1, a + cells + 2, a + cells + 1
            f += [[a, b, c], [a, c, d]] if up else [[a, c, b], [a, d, c]]
    return v, np.array(f, np.int32)


def two_surfaces(s, lower, upper, emissivities, temperatures):
    """The ground and a panel, each of cells x cells squares, with their emissivities and temperatures;
    `lower` and `upper` are (lo, hi, z, up) of each."""
    material = s.add_material(0, -1, [0.0, 0.0, T])
    for lo, hi, z, up in (lower, upper):
        v, f = grid_square(lo, hi, z, 4, up)
        s.add_instance(s.add_mesh(v, NO_NORMALS, f, material), 0.0, 0.0, 0.0, 1.0)
    s.set_repetitive(20, TILE, TILE)
    s.build()
    half = s.n_primitives() // 2
    s.set_primitive_emissivities(np.repeat(np.float32(emissivities), half))
    s.set_primitive_temperatures(np.repeat(np.float32(temperatures), half))
    return s


def parallel_plates(s, emissivities, temperatures=(T, T)):
    """The ground facing up and a panel facing down half a unit above it, both filling the tile: their
    front faces close a cavity of two infinite plates, their backs see the sky."""
    return two_surfaces(s, (0.0, TILE, 0.0, True), (0.0, TILE, 0.5, False), emissivities, temperatures)


def open_enclosure(s, emissivities):
    """The ground and a 4 x 4 panel two units above it, facing up, open to the sky; both at T."""
    return two_surfaces(s, (0.0, TILE, 0.0, True), (3.0, 7.0, 2.0, True), emissivities, (T, T))


def plate_irradiance(emissivities, temperatures):
    """Irradiance on the inner faces of the lower and the upper plate: each receives the other's
    radiosity J, with J1 = e1 sigma T1^4 + (1 - e1) J2 and J2 likewise."""
    (e1, e2), (t1, t2) = emissivities, temperatures
    m1, m2 = e1 * SIGMA * t1**4, e2 * SIGMA * t2**4
    d = 1.0 - (1.0 - e1) * (1.0 - e2)
    j1, j2 = (m1 + (1.0 - e1) * m2) / d, (m2 + (1.0 - e2) * m1) / d
    return j2, j1


def face_means(values):
    """Means and standard errors of the two surfaces' halves of a per-primitive array."""
    halves = np.asarray(values, np.float64).reshape(2, -1)
    return halves.mean(axis=1), halves.std(axis=1, ddof=1) / np.sqrt(halves.shape[1])


def assert_faces_receive(values, expected, tolerance=1e-3):
    """Each surface's face of a per-primitive irradiance array is `expected` to `tolerance` of sigma T^4."""
    mean, se = face_means(values)
    assert np.all(np.abs(mean - expected) <= tolerance * SIGMA * T**4), (mean / (SIGMA * T**4), se)


def equilibrium_request(n_primitives, emissivities, n_samples):
    """The energy-balance process of the open enclosure at exact equilibrium: air at T, the sky at
    sigma T^4 / pi, no shortwave; the ground one-sided, the panel two-sided; started at 290 K."""
    half = n_primitives // 2
    full = lambda v: np.full(2, v, np.float32)
    return {
        "primitive_material_ids": np.repeat(np.int32([0, 1]), half), "material_active": np.ones(2, np.uint8),
        "material_initial_temperature": full(290.0), "material_emissivity": np.float32(emissivities),
        "material_sidedness": np.float32([1.0, 2.0]), "material_sensible_derivative": full(10.0),
        "material_latent_coefficient": full(0.0), "material_ground_heat": full(0.0),
        "material_sw_albedo": full(0.2), "absorbed_shortwave_top": np.zeros(n_primitives, np.float32),
        "absorbed_shortwave_bottom": np.zeros(n_primitives, np.float32), "precomputed_shortwave": True,
        "air_temperature": T, "vapor_pressure": 1000.0, "sky_lw_radiance": SIGMA * T**4 / np.pi,
        "sw_direct": 0.0, "sw_diffuse_radiance": 0.0, "sun_dir_x": 0.0, "sun_dir_y": 0.0, "sun_dir_z": 1.0,
        "n_samples": n_samples, "max_iterations": 30, "convergence_tolerance": 1e-3, "damping": 1.0,
        "newton_max_iterations": 50, "newton_tolerance": 1e-4,
    }
