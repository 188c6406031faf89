"""Small CPU scenes for the photon, lidar and media tests: a ground square on a
periodic tile (instance 0), optional vegetation boxes filled with optical turbid
media, a sun and an optional uniform sky."""
from dataclasses import dataclass

import numpy as np

BOX_TRIANGLES = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 4, 6], [0, 6, 2],
                          [1, 3, 7], [1, 7, 5], [0, 1, 5], [0, 5, 4], [2, 6, 7], [2, 7, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)


@dataclass
class Crown:
    lo: tuple
    hi: tuple
    density: float = 1.0          # leaf area density
    angle_type: int = 0           # 0 spherical, 1 planophile, ...
    reflectance: float = 0.0      # leaf front and back reflectance (one value or one per band)
    transmittance: float = 0.0
    leaf_length: float = 0.0      # hotspot leaf size; 0 switches the correction off


def box_vertices(lo, hi):
    return np.array([[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]]
                     for i in range(8)], np.float32)


def square_vertices(lo, hi, z):
    return np.array([[lo[0], lo[1], z], [hi[0], lo[1], z], [hi[0], hi[1], z], [lo[0], hi[1], z]], np.float32)


def make_scene(q, *, bands=1, ground=0.0, sun=(0.0, 0.0, 1.0), sun_irradiance=1.0, sky=None, tile=10.0,
               repetitions=20, crowns=(), ground_extent=None):
    """`ground`: Lambertian reflectance (per band or one value) of a square over
    `ground_extent` ((x0, y0), (x1, y1)), by default the tile or 10 x 10.
    `tile` None: not periodic."""
    s = q.EmbreeSceneManager()
    per_band = lambda v: list(np.broadcast_to(np.asarray(v, np.float32), (bands,)))
    table = per_band(ground)
    s.set_num_bands(bands)
    leaf_offsets = []
    for c in crowns:
        leaf_offsets.append(len(table))
        table += per_band(c.reflectance) * 2 + per_band(c.transmittance)
    sun_offset = len(table)
    table += per_band(sun_irradiance)
    sky_offset = len(table)
    if sky is not None:
        table += per_band(sky)
    s.upload_spectral_params(np.array(table, np.float32))
    ground_material = s.add_material(0, 0)
    # The scalar reflectance and transmittance choose reflection or transmission: their band means.
    leaf_materials = [s.add_material(13, off, [float(np.mean(c.reflectance)), float(np.mean(c.transmittance))])
                      for c, off in zip(crowns, leaf_offsets)]
    size = 10.0 if tile is None else tile
    lo, hi = ground_extent or ((0.0, 0.0), (size, size))
    s.add_mesh(square_vertices(lo, hi, 0.0), NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32), ground_material)
    s.add_instance(0)
    for c, m in zip(crowns, leaf_materials):
        mesh = s.add_mesh(box_vertices(c.lo, c.hi), NO_NORMALS, BOX_TRIANGLES, m)
        s.add_instance(mesh)
    if crowns:
        s.set_optical_turbid_media(np.array([c.density for c in crowns], np.float32),
                                   np.array([c.angle_type for c in crowns], np.int32),
                                   np.ones(len(crowns), np.int32),
                                   np.array([c.leaf_length for c in crowns], np.float32),
                                   np.array([-1] + list(range(len(crowns))), np.int32))
    d = np.asarray(sun, np.float32)
    s.set_emitter(0, d / np.linalg.norm(d), sun_offset)
    if sky is not None:
        s.set_sky(sky_offset)
    if tile is not None:
        s.set_repetitive(repetitions, tile, tile)
    # Photons of a periodic scene enter just above the measurement plane: the canopy top.
    s.set_measurement_plane(max([0.0] + [c.hi[2] for c in crowns]))
    s.build()
    return s


def nadir_camera(s, size, width=8, height=8, height_above=50.0):
    """Orthographic camera looking straight down on the square [0, size]^2."""
    camera = np.array([1, 0, 0, size / 2, 0, 1, 0, size / 2, 0, 0, 1, height_above], np.float32)
    s.set_sensor(0, width, height, size, size, camera)
