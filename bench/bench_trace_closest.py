"""Closest-hit query throughput, Vulkan against CPU, on the reference forest.

Both backends get the same scene (bench/reference_scene.py) and the same rays
(random nadir and slanted rays over the plot); the figure is rays per second of
trace_closest including its host work (packing, hit completion, result arrays),
best of a few repetitions, and the Vulkan / CPU ratio. On machines without a GPU
the Vulkan device is Mesa's lavapipe, a CPU implementation.

Run: .venv/bin/python bench/bench_trace_closest.py [--rays 200000] [--repeat 3]
"""
import argparse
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


def rays(count, seed=1):
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(0, reference_scene.PLOT, (count, 2)), np.full(count, 30.0)])
    directions = np.column_stack([rng.normal(0, 0.3, (count, 2)), -np.ones(count)])
    return origins.astype(np.float32), directions.astype(np.float32)


def rate(scene, origins, directions, repeat):
    scene.trace_closest(origins[:1000], directions[:1000])  # warm-up (buffers, first dispatch)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = scene.trace_closest(origins, directions)
        best = min(best, time.perf_counter() - start)
    return len(origins) / best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rays", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--trees-per-side", type=int, default=8)
    args = parser.parse_args()
    origins, directions = rays(args.rays)
    cpu = reference_scene.build_reference_scene(q, trees_per_side=args.trees_per_side)
    context = q.VulkanContext(0)
    gpu = reference_scene.build_reference_scene(q, trees_per_side=args.trees_per_side,
                                                scene=q.VulkanSceneManager(context, TRACE_SHADER))
    cpu_rate, a = rate(cpu, origins, directions, args.repeat)
    gpu_rate, b = rate(gpu, origins, directions, args.repeat)
    agree = np.mean(a["global_primitive_id"] == b["global_primitive_id"])
    print(f"scene: {cpu.n_primitives()} placed triangles, {cpu.num_instances()} instances; {args.rays} rays, "
          f"{a['hit'].mean():.0%} hit")
    print(f"trace_closest CPU (Embree):             {cpu_rate / 1e6:8.3f} Mrays/s")
    print(f"trace_closest Vulkan ({context.device_name()}): {gpu_rate / 1e6:8.3f} Mrays/s")
    print(f"ratio Vulkan / CPU: {gpu_rate / cpu_rate:.2f}   (same hit primitive for {agree:.4%} of the rays)")


if __name__ == "__main__":
    main()
