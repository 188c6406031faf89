"""Vulkan Turbid residency: candidates per second of the Vulkan and CPU
leaf-area samplers at the three quality presets (their default budgets) on a
closed icosphere crown, and the time of one device state reduction of a
100-owner domain over the 14 state fields (with the CPU's host aggregation of
the same state beside it).

Run: .venv/bin/python bench/bench_vulkan_turbid.py [--repeats 3] [--owners 100]
"""
import argparse
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_crowns import STATE_FIELDS, config, crown, crowns, sphere, state_values  # noqa: E402
from vulkan_support import SHADER_DIR, TRACE_SHADER  # noqa: E402

SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
PRESETS = [("preview", 512), ("standard", 4096), ("high", 16384)]


def best_of(repeats, call):
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--owners", type=int, default=100)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    vk_scene = q.VulkanSceneManager(context, TRACE_SHADER)
    cpu_scene = q.EmbreeSceneManager()
    vertices, triangles = sphere(q, 2.0, 2)  # 320 triangles
    request = crown(vertices, triangles)
    print(f"device: {context.device_name()}; crown: icosphere of {len(triangles)} triangles, one owner")
    print(f"{'quality':>10} {'budget':>8} {'candidates':>11} {'vulkan s':>9} {'vulkan cand/s':>14} "
          f"{'cpu s':>8} {'cpu cand/s':>12}")
    for quality, budget in PRESETS:
        vk_s, vk_out = best_of(args.repeats, lambda: q._debug_turbid_samples_vulkan(
            context, vk_scene, SAMPLER, request, quality, 1))
        cpu_s, _ = best_of(args.repeats, lambda: q._debug_turbid_samples_embree(cpu_scene, request, quality, 1))
        candidates = int(np.sum(vk_out["payload"]["candidates_tested"]))
        print(f"{quality:>10} {budget:>8} {candidates:>11} {vk_s:9.3f} {candidates / vk_s:14.0f} "
              f"{cpu_s:8.3f} {candidates / cpu_s:12.0f}")

    domain = q._build_turbid_domain_vulkan(context, vk_scene, SAMPLER, crowns(args.owners), config(sample_budget=64))
    cpu_domain = q._build_turbid_domain_embree(cpu_scene, crowns(args.owners), config(sample_budget=64))
    values = state_values(domain["sample_count"], p_sun=np.linspace(0.0, 1.0, domain["sample_count"]))
    vk_state = q._build_turbid_state_vulkan(vk_scene, domain["domain_id"], values)
    cpu_state = q._build_turbid_state_embree(cpu_scene, cpu_domain["domain_id"], values)
    q._aggregate_turbid_state_vulkan(vk_scene, vk_state, STATE_FIELDS, "components", None)  # builds the pipeline
    vk_s, _ = best_of(args.repeats, lambda: q._aggregate_turbid_state_vulkan(
        vk_scene, vk_state, STATE_FIELDS, "components", None))
    cpu_s, _ = best_of(args.repeats, lambda: q._aggregate_turbid_state_embree(
        cpu_scene, cpu_state, STATE_FIELDS, "components", None))
    print(f"state reduction, {args.owners} owners x {len(STATE_FIELDS)} fields ({domain['sample_count']} samples): "
          f"vulkan {vk_s * 1e3:.2f} ms, cpu host {cpu_s * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
