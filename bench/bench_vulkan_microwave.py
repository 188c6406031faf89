"""Throughput of the Vulkan microwave wavefront run: rays per second, passive and active, over the reference
forest (bench/reference_scene.py) tiled periodically, its trunks mapped to a trunk material with response and
double-bounce tables, a soil ground, and a vegetation layer at crown height: once with the layer as a
tau-omega layer (no scattering tables) and once scattering with a Mueller table and its CDFs. The leaf meshes
are transparent to the microwave rays. Each figure is the best of a few repetitions including host work;
on machines without a GPU the Vulkan device is Mesa's lavapipe, a CPU implementation.

Run: .venv/bin/python bench/bench_vulkan_microwave.py [--rays 262144] [--repeat 3]
"""
import argparse
import math
import os
import pathlib
import sys
import time

import numpy as np

import qaro3d
from qaro3d import qaro_gpu as q

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import reference_scene  # noqa: E402

TRACE_SHADER = os.path.join(os.path.dirname(qaro3d.__file__), "shaders", "trace.spv")
FREQUENCY = 1.4e9
R = 91
SOIL = np.float32([0.3, 0.2, 0.25, 0.3, 1.0, 2.0, 0.1, 295.0, 290.0, 0.0, 0.01, 0.0])
TRUNK = np.float32([0.2, 6.0, 0.8, 293.0, 0.0, 0.0, 1.0])
CANOPY = 6.5
REPETITIONS = 3  # every wall an escaping ray crosses costs one more trace


def scene_with_layer(context):
    s = q.VulkanSceneManager(context, TRACE_SHADER)
    reference_scene.build_reference_scene(q, trees_per_side=8, leaves_per_crown=1000, scene=s)
    layer = s.add_material(0, 0)  # optical material 3: the vegetation layer
    plot = reference_scene.PLOT
    v = np.float32([[0, 0, CANOPY], [plot, 0, CANOPY], [plot, plot, CANOPY], [0, plot, CANOPY]])
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), layer), 0.0, 0.0,
                   0.0)
    s.set_repetitive(REPETITIONS, plot, plot)
    s.build()
    return s


def mueller_table(A=8, B=8, C=16):
    """Depolarising, Rayleigh-like in the scattering angle, normalised per incident bin."""
    mu_i = -1 + (np.arange(A) + 0.5) * 2 / A
    mu_s = -1 + (np.arange(B) + 0.5) * 2 / B
    dphi = np.arange(C) * 2 * math.pi / C
    si, ss = np.sqrt(1 - mu_i ** 2), np.sqrt(1 - mu_s ** 2)
    cos_scatter = (mu_i[:, None, None] * mu_s[None, :, None] +
                   si[:, None, None] * ss[None, :, None] * np.cos(dphi)[None, None, :])
    phase = 1 + cos_scatter ** 2
    phase /= phase.sum(axis=(1, 2), keepdims=True) * (2 / B) * (2 * math.pi / C)
    m = np.zeros((A, B, C, 4, 4), np.float32)
    m[..., :2, :2] = 0.5 * phase[..., None, None]
    return m, np.cumsum(phase.sum(axis=2), axis=1), np.cumsum(phase, axis=2)


def tables(with_mueller):
    mu = np.linspace(0, 1, R).astype(np.float32)
    i, k = np.meshgrid(np.arange(257), np.arange(256), indexing="ij")
    cos_i = (i.ravel() / 256.0)
    phi = 2 * math.pi * k.ravel() / 256
    s = np.sqrt(1 - cos_i ** 2)
    to_trunk = np.column_stack([s * np.cos(phi), s * np.sin(phi), -cos_i]).astype(np.float32)
    dihedral = q._evaluate_microwave_trunk_ground(FREQUENCY, SOIL, TRUNK, to_trunk, to_trunk * np.float32([-1, -1, 1]),
                                                  np.tile(np.float32([0, 0, 1]), (len(cos_i), 1)))
    kwargs = dict(soil_count=1, vegetation_count=1, trunk_count=1, response_table_size=R,
                  material_map=np.int32([0, 2, -1, 1]),
                  passive_soil_table=q._evaluate_microwave_soil(FREQUENCY, SOIL, mu).ravel(),
                  active_soil_table=q._evaluate_microwave_soil(FREQUENCY, SOIL, mu, True).ravel(),
                  smooth_soil_table=q._evaluate_microwave_soil_reflectivity(FREQUENCY, SOIL, mu).ravel(),
                  vegetation_parameters=np.float32([0.5, 0.08, 295.0, 0, 0, 0, 0, 0]),
                  trunk_parameters=np.float32([*TRUNK, 0.0]),
                  trunk_response_table=q._evaluate_microwave_trunk(FREQUENCY, TRUNK, mu).ravel(),
                  trunk_dihedral_scattering=dihedral.ravel(), dihedral_ground_table=np.ones(2 * R, np.float32),
                  lut_info=np.zeros(16, np.uint32), mueller_lut=np.float32([]), cosine_cdf=np.float32([]),
                  azimuth_cdf=np.float32([]))
    if with_mueller:
        m, cosine_cdf, azimuth_cdf = mueller_table()
        kwargs.update(lut_info=np.uint32([0, 0, 0, *m.shape[:3], 0, 0] + [0] * 8), mueller_lut=m.ravel(),
                      cosine_cdf=cosine_cdf.astype(np.float32).ravel(),
                      azimuth_cdf=azimuth_cdf.astype(np.float32).ravel())
    return kwargs


def rays(n, seed=1):
    rng = np.random.default_rng(seed)
    plot = reference_scene.PLOT
    origins = np.column_stack([rng.uniform(0, plot, n), rng.uniform(0, plot, n), np.full(n, 20.0),
                               np.zeros(n)]).astype(np.float32)
    t = math.radians(40.0)
    azimuth = rng.uniform(0, 2 * math.pi, n)
    directions = np.column_stack([math.sin(t) * np.cos(azimuth), math.sin(t) * np.sin(azimuth),
                                  np.full(n, -math.cos(t)), np.zeros(n)]).astype(np.float32)
    return origins, directions


def best_rate(n, call, repeat):
    call()  # warm-up: pipeline, workspace
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return n / best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rays", type=int, default=262144)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    scene = scene_with_layer(context)
    origins, directions = rays(args.rays)
    print(f"Vulkan device: {context.device_name()}; {scene.n_primitives()} triangles, {args.rays} rays at 40 deg")
    for with_mueller in (False, True):
        kwargs = tables(with_mueller)
        for active in (False, True):
            def call():
                return scene.run_microwave_wavefront(active_mode=active, max_depth=8, air_temperature=280.0,
                                                     atmosphere_tau=0.02, origins=origins, directions=directions,
                                                     **kwargs)
            rate = best_rate(args.rays, call, args.repeat)
            layer = "scattering (Mueller table)" if with_mueller else "tau-omega (no tables)"
            mode = "active " if active else "passive"
            print(f"{mode} vegetation layer {layer:28s} {rate / 1e6:8.3f} Mrays/s")


if __name__ == "__main__":
    main()
