"""Throughput of the CPU leaf processes, for 1 core and all cores.

Elements per second of the physiology solve (plain photosynthesis and the leaf energy balance with its
Newton temperature solve), of the static photosynthesis process, and of the energy-balance process over
a grid of ground triangles (radiative coupling with the longwave transport). The element loops use
OpenMP and the transports one worker per hardware thread, so each core count runs in its own process
with OMP_NUM_THREADS and the CPU affinity set to it. Core counts: QARO_BENCH_THREADS="1,8"
(default 1 and all).

Run: .venv/bin/python bench/bench_physiology.py [--elements 200000] [--grid 24]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))


def core_counts():
    text = os.environ.get("QARO_BENCH_THREADS")
    if text:
        return [max(1, int(t)) for t in text.split(",") if t.strip()]
    return sorted({1, len(os.sched_getaffinity(0))})


def best_rate(elements, call, repeats=3):
    call()  # warm up
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return elements / best


def ground_grid(q, n):
    """A built n x n grid of unit squares (2 n^2 triangles) with one material."""
    xs = np.arange(n + 1, dtype=np.float32)
    v = np.array([[x, y, 0.0] for y in xs for x in xs], np.float32)
    f = []
    for j in range(n):
        for i in range(n):
            a = j * (n + 1) + i
            f += [[a, a + 1, a + n + 2], [a, a + n + 2, a + n + 1]]
    scene = q.EmbreeSceneManager()
    material = scene.add_material(0, -1, [0.2])
    scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), np.array(f, np.int32), material))
    scene.build()
    return scene


def measure(args):
    from process_requests import energy_balance_request, physiology_request, static_request
    from qaro3d import qaro_gpu as q

    scene = q.EmbreeSceneManager()
    n = args.elements
    plain = physiology_request(n=n, bands=4)
    plain["apar"] = np.random.default_rng(0).uniform(0, 500, (n, 4)).astype(np.float32)
    leaf_balance = physiology_request(n=n, bands=4, dynamic=True)
    leaf_balance["apar"] = plain["apar"]
    static = static_request(n=n, bands=16, materials=8)
    grid = ground_grid(q, args.grid)
    elements = grid.n_primitives()
    eb = energy_balance_request(n=elements)
    eb.update(n_samples=args.samples, max_iterations=args.iterations, convergence_tolerance=1e-9)
    figures = {
        "physiology solve": best_rate(n, lambda: q.solve_physiology_cpu(scene, plain)),
        "physiology solve, leaf energy balance": best_rate(n, lambda: q.solve_physiology_cpu(scene, leaf_balance)),
        "static photosynthesis, 16 bands": best_rate(n, lambda: q.execute_photosynthesis_process_static_cpu(scene,
                                                                                                          static)),
        f"energy-balance process, {args.iterations} iterations": best_rate(
            elements, lambda: q.execute_energy_balance_process_cpu(grid, eb), repeats=2),
    }
    print(json.dumps(figures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=200000, help="elements of the physiology solves")
    parser.add_argument("--grid", type=int, default=24, help="the energy-balance grid has 2 grid^2 triangles")
    parser.add_argument("--samples", type=int, default=16, help="transport samples per primitive and face")
    parser.add_argument("--iterations", type=int, default=5, help="coupling iterations (no early stop)")
    parser.add_argument("--cores", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cores:
        measure(args)
        return

    everything = sorted(os.sched_getaffinity(0))
    results = {}
    for cores in core_counts():
        # numpy's own BLAS pool is not used here; keep its idle threads off the measured cores.
        env = dict(os.environ, OMP_NUM_THREADS=str(cores))
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        cmd = [sys.executable, os.path.abspath(__file__), "--cores", str(cores), "--elements", str(args.elements),
               "--grid", str(args.grid), "--samples", str(args.samples), "--iterations", str(args.iterations)]
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True,
                             preexec_fn=lambda c=cores: os.sched_setaffinity(0, everything[:c])).stdout
        results[cores] = json.loads(out.strip().splitlines()[-1])

    counts = list(results)
    print(f"{args.elements} physiology elements; energy balance on {2 * args.grid ** 2} triangles, "
          f"{args.samples} samples per face, {args.iterations} coupling iterations")
    print(f"{'elements per second':<44}" + "".join(f"{f'{c} core(s)':>16}" for c in counts) + f"{'scaling':>9}")
    for name in results[counts[0]]:
        rates = [results[c][name] for c in counts]
        print(f"{name:<44}" + "".join(f"{r:16.0f}" for r in rates) + f"{rates[-1] / rates[0]:8.2f}x")


if __name__ == "__main__":
    main()
