"""Reference forest for the CPU benchmarks.

A 100 m x 100 m plot with a few hundred instanced trees on a ground plane: each
tree is a trunk cylinder and a crown of many small leaf triangles (a few crown
variants, instanced with a random rotation and scale), lit by a sun and a
uniform sky and seen by a nadir orthographic camera. bench/embree_raw_rate.cpp
builds the same scene in C++ from the same random stream (PCG32, seed 42, 54),
so both report the same triangle counts.
"""
import math

import numpy as np

PLOT = 100.0
TREES_PER_SIDE = 18
LEAVES_PER_CROWN = 3000
CROWN_VARIANTS = 4
CROWN_RADIUS = 2.0
LEAF_SIZE = 0.12
TRUNK_HEIGHT = 6.0
SUN = (0.3, -0.4, 0.866)
SPECTRA = {  # two bands
    "soil": [0.2, 0.3],
    "bark": [0.3, 0.4],
    "leaf": [0.05, 0.45, 0.06, 0.40, 0.04, 0.45],  # front, back reflectance, transmittance
    "sun": [1.0, 1.0],
    "sky": [0.1, 0.05],
}


class Pcg32:
    """The published PCG32 generator, as qaro::RNG: uniform floats from 32-bit outputs."""

    MASK = (1 << 64) - 1

    def __init__(self, initstate, initseq):
        self.state = 0
        self.inc = ((initseq << 1) | 1) & self.MASK
        self.next_u32()
        self.state = (self.state + initstate) & self.MASK
        self.next_u32()

    def next_u32(self):
        old = self.state
        self.state = (old * 6364136223846793005 + self.inc) & self.MASK
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        return ((xorshifted >> rot) | (xorshifted << ((-rot) & 31))) & 0xFFFFFFFF

    def uniform(self):
        return float(np.float32(self.next_u32()) * np.float32(2.3283064e-10))


def leaf_triangle(rng):
    """One small leaf at a random point of the crown ellipsoid with a random orientation."""
    while True:
        x, y, z = (2.0 * rng.uniform() - 1.0 for _ in range(3))
        if x * x + y * y + z * z <= 1.0:
            break
    c = (CROWN_RADIUS * x, CROWN_RADIUS * y, CROWN_RADIUS * 0.8 * z)
    theta = math.acos(1.0 - 2.0 * rng.uniform())
    phi = 2.0 * math.pi * rng.uniform()
    n = (math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta))
    if abs(n[0]) > abs(n[1]):
        inv = 1.0 / math.sqrt(n[0] * n[0] + n[2] * n[2])
        b = (n[2] * inv, 0.0, -n[0] * inv)
    else:
        inv = 1.0 / math.sqrt(n[1] * n[1] + n[2] * n[2])
        b = (0.0, n[2] * inv, -n[1] * inv)
    t = (b[1] * n[2] - b[2] * n[1], b[2] * n[0] - b[0] * n[2], b[0] * n[1] - b[1] * n[0])
    s, h = LEAF_SIZE, 0.8660254037844386
    corners = [[c[k] + s * t[k] for k in range(3)],
               [c[k] + s * (-0.5 * t[k] + h * b[k]) for k in range(3)],
               [c[k] + s * (-0.5 * t[k] - h * b[k]) for k in range(3)]]
    return corners


def crown_mesh(rng, leaves):
    vertices = np.array([v for _ in range(leaves) for v in leaf_triangle(rng)], np.float32)
    return vertices, np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)


def tree_transforms(rng, trees_per_side):
    """Trunk and crown transforms (row-major 3 x 4) and crown variant of every tree."""
    spacing = PLOT / trees_per_side
    trunks, crowns, variants = [], [], []
    for j in range(trees_per_side):
        for i in range(trees_per_side):
            x = (i + 0.5) * spacing + (rng.uniform() - 0.5) * spacing * 0.5
            y = (j + 0.5) * spacing + (rng.uniform() - 0.5) * spacing * 0.5
            rot = 2.0 * math.pi * rng.uniform()
            scale = 0.8 + 0.4 * rng.uniform()
            variants.append(min(int(rng.uniform() * CROWN_VARIANTS), CROWN_VARIANTS - 1))
            c, s = scale * math.cos(rot), scale * math.sin(rot)
            trunks.append([c, -s, 0, x, s, c, 0, y, 0, 0, scale, 0])
            crowns.append([c, -s, 0, x, s, c, 0, y, 0, 0, scale, TRUNK_HEIGHT * scale])
    return np.array(trunks, np.float32), np.array(crowns, np.float32), variants


def build_reference_scene(q, trees_per_side=TREES_PER_SIDE, leaves_per_crown=LEAVES_PER_CROWN, scene=None,
                          shift=(0.0, 0.0)):
    """Fills `scene` (by default a new EmbreeSceneManager; any scene class with the
    common methods, e.g. a VulkanSceneManager), moved by `shift` in x and y, and builds it."""
    scene = q.EmbreeSceneManager() if scene is None else scene
    table, offset = [], {}
    for name, values in SPECTRA.items():
        offset[name] = len(table)
        table += values
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array(table, np.float32))
    soil = scene.add_material(0, offset["soil"])
    bark = scene.add_material(0, offset["bark"])
    leaf = scene.add_material(13, offset["leaf"], [0.25, 0.245])

    no_normals = np.zeros((0, 3), np.float32)
    ground = q.make_ground_plane(PLOT / 2, PLOT / 2, soil, 10.0)
    ground_mesh = scene.add_mesh(ground["vertices"] + np.float32([PLOT / 2, PLOT / 2, 0]), ground["normals"],
                                 ground["indices"], soil)
    trunk = q.make_cylinder(0.2, TRUNK_HEIGHT, 12)
    trunk_mesh = scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark)
    rng = Pcg32(42, 54)
    crown_meshes = []
    for _ in range(CROWN_VARIANTS):
        v, f = crown_mesh(rng, leaves_per_crown)
        crown_meshes.append(scene.add_mesh(v, no_normals, f, leaf))

    scene.add_instance(ground_mesh, shift[0], shift[1], 0.0)
    trunks, crowns, variants = tree_transforms(rng, trees_per_side)
    for xforms in trunks, crowns:
        xforms[:, 3] += shift[0]
        xforms[:, 7] += shift[1]
    scene.add_instances_xform(trunk_mesh, trunks)
    for xform, variant in zip(crowns, variants):
        scene.add_instance_xform(crown_meshes[variant], xform)

    sun = np.array(SUN, np.float32)
    scene.set_emitter(0, sun / np.linalg.norm(sun), offset["sun"])
    scene.set_sky(offset["sky"])
    scene.build()
    return scene


def set_nadir_camera(scene, width, height):
    """Orthographic camera 50 m above the plot, covering all of it."""
    camera = np.array([1, 0, 0, PLOT / 2, 0, 1, 0, PLOT / 2, 0, 0, 1, 50], np.float32)
    scene.set_sensor(0, width, height, PLOT, PLOT, camera)
