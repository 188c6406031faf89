"""One scene description built into either backend's scene manager (the CPU's
EmbreeSceneManager or a VulkanSceneManager), so the cross-backend tests render
exactly the same scene twice. Every mesh carries one normal per vertex and
every material is diffuse (0), RPV (1) or a two-sided leaf (13): the kinds the
Vulkan runs accept."""
import pathlib
import sys
from dataclasses import dataclass, field

import numpy as np

# The boxes and squares of the examples (one normal per vertex, outward winding).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scene_kit import box_mesh, square_mesh  # noqa: E402,F401


def leaf_cluster(centre, size, count, seed):
    """`count` square leaves of side `size` around `centre`, randomly tilted."""
    rng = np.random.default_rng(seed)
    vertices, normals, triangles = [], [], []
    for _ in range(count):
        n = rng.normal(size=3)
        n[2] = abs(n[2]) + 0.3
        n /= np.linalg.norm(n)
        a = np.cross(n, [1.0, 0.0, 0.0] if abs(n[0]) < 0.9 else [0.0, 1.0, 0.0])
        a /= np.linalg.norm(a)
        b = np.cross(n, a)
        c = np.asarray(centre) + rng.uniform(-1, 1, 3) * np.array([1.0, 1.0, 0.6])
        k = len(vertices)
        for s, t in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            vertices.append(c + 0.5 * size * (s * a + t * b))
            normals.append(n)
        triangles += [[k, k + 1, k + 2], [k, k + 2, k + 3]]
    return np.array(vertices, np.float32), np.array(normals, np.float32), np.array(triangles, np.int32)


def per_band(value, bands):
    return list(np.broadcast_to(np.asarray(value, np.float32), (bands,)).astype(float))


@dataclass
class Crown:
    """A box of vegetation medium (optical turbid medium)."""
    lo: tuple
    hi: tuple
    density: float = 1.0
    angle_type: int = 0
    reflectance: object = 0.0
    transmittance: object = 0.0
    leaf_length: float = 0.0      # leaf size of the hotspot correction; 0 switches it off
    temperatures: tuple = ()      # material temperature, sunlit and shaded temperature (K)


@dataclass
class SceneDescription:
    bands: int = 1
    tile: float = 10.0
    repetitions: int = 20
    ground: object = 0.3                 # Lambertian reflectance per band
    ground_rpv: tuple = None             # (rho0, k, theta, rho_c) per band: an RPV ground instead
    ground_temperatures: tuple = ()      # material temperature, sunlit and shaded temperature (K)
    ground_height: float = 0.0
    sun: tuple = (0.0, 0.0, 1.0)         # toward the sun
    sun_irradiance: object = 1.0
    sky: object = None                   # uniform sky radiance per band
    trunks: list = field(default_factory=list)     # (lo, hi) boxes, diffuse
    trunk_reflectance: object = 0.2
    leaf_clusters: list = field(default_factory=list)  # (centre, size, count, seed): mesh leaves
    leaf_reflectance: object = 0.45
    leaf_transmittance: object = 0.4
    crowns: list = field(default_factory=list)     # Crown media
    view_zenith_deg: float = 0.0         # orthographic camera over the tile, azimuth toward -x
    image: int = 8


def camera_matrix(tile, zenith_deg, height=30.0):
    """Orthographic camera over the tile centre looking down at the given zenith,
    from the -x side (its view direction tilts toward +x)."""
    t = np.radians(zenith_deg)
    back = np.array([-np.sin(t), 0.0, np.cos(t)])   # camera z axis, toward the camera
    x_axis = np.array([np.cos(t), 0.0, np.sin(t)])
    y_axis = np.cross(back, x_axis)
    centre = np.array([tile / 2, tile / 2, 0.0]) + height * back
    m = np.eye(4, dtype=np.float32)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = x_axis, y_axis, back, centre
    return m


def populate(s, description):
    """Builds `description` into the scene manager `s` (either backend) and returns the
    instance id of the ground."""
    B = description.bands
    s.set_num_bands(B)
    table = []

    def block(*values):
        off = len(table)
        for v in values:
            table.extend(per_band(v, B))
        return off

    if description.ground_rpv is not None:
        ground_off, ground_type = block(*description.ground_rpv), 1
    else:
        ground_off, ground_type = block(description.ground), 0
    trunk_off = block(description.trunk_reflectance)
    leaf_off = block(description.leaf_reflectance, description.leaf_reflectance, description.leaf_transmittance)
    crown_offs = [block(c.reflectance, c.reflectance, c.transmittance) for c in description.crowns]
    sun_off = block(description.sun_irradiance)
    sky_off = block(description.sky) if description.sky is not None else -1
    s.upload_spectral_params(np.array(table, np.float32))
    ground_mat = s.add_material(ground_type, ground_off, [0.0, 0.0, *description.ground_temperatures])
    trunk_mat = s.add_material(0, trunk_off)
    leaf_mat = s.add_material(13, leaf_off, [float(np.mean(description.leaf_reflectance)),
                                              float(np.mean(description.leaf_transmittance))])
    crown_mats = [s.add_material(13, off, [float(np.mean(c.reflectance)), float(np.mean(c.transmittance)),
                                           *c.temperatures])
                  for c, off in zip(description.crowns, crown_offs)]
    v, n, t = square_mesh((0.0, 0.0), (description.tile, description.tile), description.ground_height)
    s.add_instance(s.add_mesh(v, n, t, ground_mat), 0.0, 0.0, 0.0, 1.0)
    for lo, hi in description.trunks:
        v, n, t = box_mesh(lo, hi)
        s.add_instance(s.add_mesh(v, n, t, trunk_mat), 0.0, 0.0, 0.0, 1.0)
    for centre, size, count, seed in description.leaf_clusters:
        v, n, t = leaf_cluster(centre, size, count, seed)
        s.add_instance(s.add_mesh(v, n, t, leaf_mat), 0.0, 0.0, 0.0, 1.0)
    for c, m in zip(description.crowns, crown_mats):
        v, n, t = box_mesh(c.lo, c.hi)
        s.add_instance(s.add_mesh(v, n, t, m), 0.0, 0.0, 0.0, 1.0)
    if description.crowns:
        ids = [-1] * (3 + len(description.crowns))
        for k, m in enumerate(crown_mats):
            ids[m] = k
        s.set_optical_turbid_media(np.array([c.density for c in description.crowns], np.float32),
                                   np.array([c.angle_type for c in description.crowns], np.int32),
                                   np.ones(len(description.crowns), np.int32),
                                   np.array([c.leaf_length for c in description.crowns], np.float32),
                                   np.array(ids, np.int32))
    d = np.asarray(description.sun, np.float32)
    s.set_emitter(0, d / np.linalg.norm(d), sun_off)
    if sky_off >= 0:
        s.set_sky(sky_off)
    s.set_repetitive(description.repetitions, description.tile, description.tile)
    top = max([0.0] + [hi[2] for _, hi in description.trunks] + [c.hi[2] for c in description.crowns] +
              [centre[2] + 0.6 + size for centre, size, _, _ in description.leaf_clusters])
    s.set_measurement_plane(top)
    s.set_sensor(0, description.image, description.image, description.tile, description.tile,
                 camera_matrix(description.tile, description.view_zenith_deg).ravel())
    s.build()
    return 0


def cpu_scene(q, description):
    s = q.EmbreeSceneManager()
    populate(s, description)
    return s


def vulkan_scene(q, context, trace_shader, description):
    s = q.VulkanSceneManager(context, trace_shader)
    populate(s, description)
    return s
