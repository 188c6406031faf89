"""Vulkan Turbid processes beside the CPU on one crown: the resident leaf RRT's
rate (work items, one per ray, sample and band, each tracing a walk from both
leaf sides, per second of the whole radiation process) and the time of one
coupling iteration of the leaf energy balance (the difference of a 1- and a
(1 + k)-iteration run divided by k, so set-up and the final pass cancel).

Run: .venv/bin/python bench/bench_vulkan_turbid_processes.py [--samples 4000] [--rays 16] [--repeats 3]
"""
import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from bench_vulkan_turbid import best_of  # noqa: E402
from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_process_twins import crown_twins, energy_request, radiation_request  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--rays", type=int, default=16)
    parser.add_argument("--bands", type=int, default=1)
    parser.add_argument("--iterations", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    context = q.VulkanContext(0)
    twins = crown_twins(q, context, lad=2.0, samples=args.samples, reflectance=0.3, transmittance=0.2, sky=0.2)
    n = len(twins.pool["sample_id"])
    print(f"device: {context.device_name()}; one crown, {n} leaf-area samples, grey leaves, sun and sky")

    request = radiation_request(bands=args.bands, direct=1.0, sky=0.2, sun=(0.3, 0.0, 0.9539392), rays=args.rays,
                                reflectance=0.3, transmittance=0.2)
    items = n * args.rays * args.bands
    rates = {}
    for backend, scene, domain in (("vulkan", twins.vk, twins.vk_domain), ("cpu", twins.cpu, twins.cpu_domain)):
        run = getattr(q, f"_execute_turbid_radiation_field_{'embree' if backend == 'cpu' else 'vulkan'}")
        run(scene, domain, request)  # pipelines and workspaces
        seconds, _ = best_of(args.repeats, lambda: run(scene, domain, request))
        rates[backend] = items / seconds
        print(f"{backend:>7} radiation: {items} work items in {seconds * 1e3:8.1f} ms, {items / seconds:12.0f} items/s")

    for backend, scene, domain in (("vulkan", twins.vk, twins.vk_domain), ("cpu", twins.cpu, twins.cpu_domain)):
        suffix = "embree" if backend == "cpu" else "vulkan"
        radiation = getattr(q, f"_execute_turbid_radiation_field_{suffix}")
        balance = getattr(q, f"_execute_turbid_energy_balance_{suffix}")

        def energy(iterations):
            token = radiation(scene, domain, request)["state_token"]
            t0 = time.perf_counter()
            balance(scene, domain, energy_request(token, max_iterations=iterations, convergence_tolerance=1e-9,
                                                  rays_per_sample=args.rays))
            return time.perf_counter() - t0

        energy(1)  # pipelines and workspaces
        one = min(energy(1) for _ in range(args.repeats))
        more = min(energy(1 + args.iterations) for _ in range(args.repeats))
        per_iteration = (more - one) / args.iterations
        print(f"{backend:>7} energy balance: one coupling iteration {per_iteration * 1e3:8.1f} ms "
              f"({n} samples x {args.rays} rays longwave)")
    print(f"leaf RRT rate ratio vulkan / cpu: {rates['vulkan'] / rates['cpu']:.3f}")


if __name__ == "__main__":
    main()
