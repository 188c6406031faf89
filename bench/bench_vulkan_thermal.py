"""Throughput of the Vulkan physiology solve and energy-balance transport against the CPU backend.

Elements per second of the physiology solve (plain photosynthesis and the leaf energy balance with its
Newton temperature solve) and primitives per second of the single-band longwave and shortwave
energy-balance transport on the reference forest (bench/reference_scene.py), each the best of a few
repetitions including host work. On machines without a GPU the Vulkan device is Mesa's lavapipe, a CPU
implementation; the CPU backend uses every core.

Run: .venv/bin/python bench/bench_vulkan_thermal.py [--elements 200000] [--samples 16] [--repeat 3]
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
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import reference_scene  # noqa: E402
from process_requests import physiology_request  # noqa: E402

TRACE_SHADER = os.path.join(os.path.dirname(qaro3d.__file__), "shaders", "trace.spv")


def best_rate(items, call, repeat):
    call()  # warm-up: pipelines, workspaces
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return items / best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elements", type=int, default=200_000)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--trees-per-side", type=int, default=4)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    cpu = reference_scene.build_reference_scene(q, trees_per_side=args.trees_per_side)
    gpu = reference_scene.build_reference_scene(q, trees_per_side=args.trees_per_side,
                                                scene=q.VulkanSceneManager(context, TRACE_SHADER))
    print(f"Vulkan device: {context.device_name()}")
    for dynamic in (False, True):
        r = physiology_request(n=args.elements, bands=1, dynamic=dynamic)
        cpu_rate = best_rate(args.elements, lambda: q.solve_physiology_cpu(cpu, r), args.repeat)
        gpu_rate = best_rate(args.elements, lambda: q.solve_physiology_vulkan(gpu, r), args.repeat)
        name = "physiology with leaf energy balance" if dynamic else "physiology"
        print(f"{name:38s} CPU {cpu_rate / 1e6:8.3f} Melements/s   Vulkan {gpu_rate / 1e6:8.3f} Melements/s   "
              f"ratio {gpu_rate / cpu_rate:.2f}")
    P = cpu.n_primitives()
    for band_type, label in ((1, "longwave"), (0, "shortwave")):
        cpu_rate = best_rate(P, lambda: q.run_energy_balance_cpu(cpu, args.samples, 1, band_type,
                                                                 np.float32([800.0]), np.float32([30.0]), 100.0,
                                                                 0.3, 0.2, 0.9, True), args.repeat)
        gpu_rate = best_rate(P, lambda: gpu.run_energy_balance_gpu(band_type, args.samples, 800.0, 30.0, 100.0,
                                                                   0.3, 0.2, 0.9, True), args.repeat)
        print(f"energy balance {label:9s} ({P} prims, {args.samples} spp) CPU {cpu_rate / 1e3:8.1f} kprims/s   "
              f"Vulkan {gpu_rate / 1e3:8.1f} kprims/s   ratio {gpu_rate / cpu_rate:.2f}")


if __name__ == "__main__":
    main()
