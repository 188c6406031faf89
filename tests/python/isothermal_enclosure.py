"""The oldest check of thermal radiation, built into either backend's scene manager: an isothermal
enclosure. A periodic tile closed below by the ground, everything at one temperature T under a sky of
Planck radiance B(T): whatever the emissivities, every camera image reads B(lambda, T)."""
import numpy as np

from cross_backend_scenes import camera_matrix, leaf_cluster
from scene_kit import SpectralTable, box_mesh, look_at, planck, square_mesh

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
