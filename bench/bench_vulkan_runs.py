"""Optical run throughput, Vulkan against CPU, on one small forest-like scene
(a periodic tile with trunks, leaf clusters, a vegetation volume, sun and sky;
tests/python/cross_backend_scenes.py builds it into both backends).

Figures: camera samples per second (pixels x samples per pixel of
simulate_backward / simulate_cpu), flux photons per second (simulate_flux /
simulate_flux_cpu, all bands of a photon counting once) and lidar pulses per
second (waveform mode, 5 beam samples per pulse). The first Vulkan run of each
program compiles its pipeline (cached by the driver afterwards) and is not
timed. On machines without a GPU the Vulkan device is Mesa's lavapipe.

Run: .venv/bin/python bench/bench_vulkan_runs.py [--spp 64] [--photons 200000] [--pulses 2000]
"""
import argparse
import contextlib
import io
import math
import os
import pathlib
import sys
import time

import numpy as np

import qaro3d
from qaro3d import qaro_gpu as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene  # noqa: E402

TRACE_SHADER = os.path.join(os.path.dirname(qaro3d.__file__), "shaders", "trace.spv")

SCENE = SceneDescription(bands=2, ground_rpv=([0.1, 0.3], [0.8, 0.7], [-0.1, -0.05], [0.6, 0.8]), sun=(0.4, 0.3, 1.0),
                 sun_irradiance=[1.0, 0.8], sky=[0.05, 0.03],
                 trunks=[((2.8, 2.8, 0.0), (3.2, 3.2, 2.0)), ((6.8, 5.8, 0.0), (7.2, 6.2, 2.5))],
                 leaf_clusters=[((3.0, 3.0, 2.8), 0.6, 60, 1), ((7.0, 6.0, 3.2), 0.6, 60, 2)],
                 crowns=[Crown((4.0, 1.0, 1.0), (6.0, 3.0, 3.0), density=1.0, reflectance=0.4, transmittance=0.3)],
                 image=32, view_zenith_deg=20.0)


def best_time(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            run()
        best = min(best, time.perf_counter() - start)
    return best


def pulses(n, seed=3):
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(0, 10, (n, 2)), np.full(n, 20.0)]).astype(np.float32).ravel()
    directions = np.tile(np.array([0.0, 0.0, -1.0], np.float32), n)
    return origins, directions


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spp", type=int, default=64)
    parser.add_argument("--photons", type=int, default=200_000)
    parser.add_argument("--pulses", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    cpu = cpu_scene(q, SCENE)
    gpu = vulkan_scene(q, context, TRACE_SHADER, SCENE)
    origins, directions = pulses(args.pulses)
    samples = SCENE.image * SCENE.image * args.spp
    runs = {
        "camera samples/s": (
            lambda: gpu.simulate_backward(spp=args.spp, max_depth=8),
            lambda: q.simulate_cpu(cpu, spp=args.spp, max_depth=8), samples),
        "flux photons/s": (
            lambda: gpu.simulate_flux(4, 4, args.photons, 2, prob_sun=0.8),
            lambda: q.simulate_flux_cpu(cpu, 4, 4, args.photons, 2, prob_sun=0.8), args.photons),
        "lidar pulses/s": (
            lambda: gpu.simulate_lidar(origins, directions, args.pulses, beam_samples_per_dim=2),
            lambda: q.simulate_lidar_cpu(cpu, origins, directions, args.pulses, beam_samples_per_dim=2),
            args.pulses),
    }
    print(f"scene: {cpu.n_primitives()} placed triangles, {cpu.num_instances()} instances, 1 vegetation volume, "
          f"2 bands; Vulkan device: {context.device_name()}")
    print(f"{'':18s} {'Vulkan':>12s} {'CPU':>12s} {'Vulkan/CPU':>11s}")
    for name, (vulkan_run, cpu_run, work) in runs.items():
        vulkan_run()  # pipeline creation and workspace growth
        v = work / best_time(vulkan_run, args.repeat)
        c = work / best_time(cpu_run, args.repeat)
        print(f"{name:18s} {v:12.4g} {c:12.4g} {v / c:11.3f}")


if __name__ == "__main__":
    main()
