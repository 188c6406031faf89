"""Small building blocks the examples share: boxes and squares with one normal
per vertex (so the same arrays suit the CPU and the Vulkan scenes), a spectral
table that hands out offsets, camera matrices and the Planck function.

Nothing here calls the engine; every example builds its scene itself, so that
each one can be read from top to bottom."""
import numpy as np

# Box faces with their outward normals; each face gets its own four vertices.
_BOX_FACES = [((0, 2, 3, 1), (0, 0, -1)), ((4, 5, 7, 6), (0, 0, 1)), ((0, 4, 6, 2), (-1, 0, 0)),
              ((1, 3, 7, 5), (1, 0, 0)), ((0, 1, 5, 4), (0, -1, 0)), ((2, 6, 7, 3), (0, 1, 0))]


def box_mesh(lo, hi):
    """A closed box, wound counter-clockwise seen from outside (outward normals):
    (vertices (24, 3), normals (24, 3), triangles (12, 3))."""
    corners = [[hi[0] if i & 1 else lo[0], hi[1] if i & 2 else lo[1], hi[2] if i & 4 else lo[2]] for i in range(8)]
    vertices, normals, triangles = [], [], []
    for quad, normal in _BOX_FACES:
        k = len(vertices)
        vertices += [corners[i] for i in quad]
        normals += [normal] * 4
        triangles += [[k, k + 1, k + 2], [k, k + 2, k + 3]]
    return np.array(vertices, np.float32), np.array(normals, np.float32), np.array(triangles, np.int32)


def square_mesh(lo, hi, z, up=True):
    """The horizontal rectangle lo <= (x, y) <= hi at height z, facing +z (or -z)."""
    v = np.array([[lo[0], lo[1], z], [hi[0], lo[1], z], [hi[0], hi[1], z], [lo[0], hi[1], z]], np.float32)
    n = np.tile(np.array([0, 0, 1 if up else -1], np.float32), (4, 1))
    t = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return v, n, t


class SpectralTable:
    """The one float32 table every material, sun and sky reads its per-band
    values from. add() appends blocks of one value per band and returns the
    offset to give add_material, set_emitter or set_sky."""

    def __init__(self, bands):
        self.bands = bands
        self.values = []

    def add(self, *blocks):
        offset = len(self.values)
        for block in blocks:
            self.values += list(np.broadcast_to(np.asarray(block, np.float64), (self.bands,)))
        return offset

    def array(self):
        return np.array(self.values, np.float32)


def direction(zenith_deg, azimuth_deg=0.0):
    """Unit vector at a zenith angle, azimuth measured from +x toward +y."""
    z, a = np.radians(zenith_deg), np.radians(azimuth_deg)
    return np.array([np.sin(z) * np.cos(a), np.sin(z) * np.sin(a), np.cos(z)], np.float32)


def nadir_camera(centre_x, centre_y, height):
    """Camera-to-world rows (12 floats) of a camera at height above (x, y), looking straight down."""
    return np.array([1, 0, 0, centre_x, 0, 1, 0, centre_y, 0, 0, 1, height], np.float32)


def look_at(eye, target):
    """Camera-to-world rows (12 floats) looking from eye toward target; the camera
    looks along its -z axis, image rows grow along its +y axis."""
    eye, target = np.asarray(eye, float), np.asarray(target, float)
    back = eye - target
    back /= np.linalg.norm(back)
    right = np.cross([0.0, 0.0, 1.0], back)
    right /= np.linalg.norm(right)
    up = np.cross(back, right)
    return np.array([[right[0], -up[0], back[0], eye[0]],
                     [right[1], -up[1], back[1], eye[1]],
                     [right[2], -up[2], back[2], eye[2]]], np.float32).ravel()


def planck(wavelength_nm, temperature_k):
    """Black-body spectral radiance, W m-2 sr-1 nm-1."""
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    return 1.1910429723971884e-16 / (lam ** 5 * np.expm1(0.014387768775039337 / (temperature_k * lam))) * 1e-9


def brightness_temperature(radiance, wavelength_nm, emissivity=1.0):
    """The temperature whose black body, times the emissivity, gives the radiance (K)."""
    lam = wavelength_nm * 1e-9
    b = np.asarray(radiance, np.float64) / emissivity * 1e9
    return 0.014387768775039337 / (lam * np.log1p(1.1910429723971884e-16 / (lam ** 5 * b)))
