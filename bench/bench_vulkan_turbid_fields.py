"""Vulkan Turbid fields: the time of one field build whose tree and bins are
assembled on the device (`_build_turbid_field_vulkan`, the commit's device
assembly with its per-call pipeline build) for 10^2 to 10^4 samples of one
crown, beside the CPU's host build of the same state; and lookups per second
on the device (one pipeline build, submission and read-back per query) beside
the CPU's host lookups.

Run: .venv/bin/python bench/bench_vulkan_turbid_fields.py [--repeats 3] [--leaf-cap 16]
"""
import argparse
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_crowns import STATE_FIELDS, config, crown, state_values  # noqa: E402
from vulkan_support import SHADER_DIR, TRACE_SHADER  # noqa: E402

SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
CHANNELS = dict(source="an", direct="apar", diffuse="gs")


def resident(context, vk, cpu, samples, leaf_cap):
    batch = [dict(request=crown(), config=config(sample_budget=samples, max_samples_per_leaf_cell=leaf_cap,
                                                 quality="standard"))]
    vk_life = q._build_turbid_domains_vulkan(context, vk, SAMPLER, batch, None)[0]
    cpu_life = q._build_turbid_domains_embree(cpu, batch)[0]
    rng = np.random.default_rng(1)
    n = vk_life["sample_count"]
    values = state_values(n, p_sun=rng.uniform(0, 1, n), sunlit={f: rng.uniform(10, 30, n) for f in STATE_FIELDS})
    return (q._build_turbid_state_vulkan(vk, vk_life["domain_id"], values),
            q._build_turbid_state_embree(cpu, cpu_life["domain_id"], values), vk_life["domain_id"])


def best_build(repeats, build, state):
    """Best wall time of `build`; each call asks for another budget, so each rebuilds."""
    best, field = float("inf"), None
    for k in range(repeats):
        t0 = time.perf_counter()
        field = build(state, (1 << 28) + k)
        best = min(best, time.perf_counter() - t0)
    return best, field


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--leaf-cap", type=int, default=16)
    parser.add_argument("--vulkan-queries", type=int, default=20)
    parser.add_argument("--cpu-queries", type=int, default=20000)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    print(f"device: {context.device_name()}; one cube crown, leaf cap {args.leaf_cap}")
    print(f"{'samples':>8} {'cells':>6} {'vulkan build ms':>16} {'cpu build ms':>13} "
          f"{'vulkan lookups/s':>17} {'cpu lookups/s':>14}")
    for samples in (100, 1000, 10000):
        vk, cpu = q.VulkanSceneManager(context, TRACE_SHADER), q.EmbreeSceneManager()
        vk_state, cpu_state, domain = resident(context, vk, cpu, samples, args.leaf_cap)
        vk_s, vk_field = best_build(args.repeats, lambda s, b: q._build_turbid_field_vulkan(vk, s, CHANNELS, b),
                                    vk_state)
        cpu_s, cpu_field = best_build(args.repeats, lambda s, b: q._build_turbid_field_embree(cpu, s, CHANNELS, b),
                                      cpu_state)
        cells = q._debug_turbid_field_vulkan(vk, vk_field)["cell_count"]
        pool = q._debug_turbid_domain_samples_vulkan(vk, domain)
        pick = np.arange(args.cpu_queries) % len(pool["position"])
        positions, normals = pool["position"][pick], pool["normal"][pick]
        t0 = time.perf_counter()
        q._lookup_turbid_field_vulkan(vk, vk_field, positions[:args.vulkan_queries], normals[:args.vulkan_queries],
                                      "source")
        vk_rate = args.vulkan_queries / (time.perf_counter() - t0)
        t0 = time.perf_counter()
        q._lookup_turbid_field_embree(cpu, cpu_field, positions, normals, "source")
        cpu_rate = args.cpu_queries / (time.perf_counter() - t0)
        print(f"{len(pool['position']):>8} {cells:>6} {vk_s * 1e3:16.1f} {cpu_s * 1e3:13.1f} "
              f"{vk_rate:17.1f} {cpu_rate:14.0f}")


if __name__ == "__main__":
    main()
