"""CPU leaf-area sampling of Turbid crowns on closed icosphere crowns of 320 to
20,480 boundary triangles (one owner), and the wall time of one batch build of
100 crowns.

For each crown: the preparation of the request on its own (the closed-boundary
validation, world triangles, volume and the boundary index: a run of one
sample), one "standard" run of 4,096 samples end to end, and the rate of the
sampling alone, from the extra time a run of 131,072 samples takes over one of
32,768 (budgets large enough that the difference is stable). Every time is the
best of --repeats runs.

The OpenMP team has one thread per CPU the process may run on
(os.sched_getaffinity, so `taskset -c 0-7` gives 8), unless OMP_NUM_THREADS is
set; it is read when the module loads.

Run: .venv/bin/python bench/bench_turbid_sampling.py [--repeats 5] [--crowns 100]
     [--sizes 320,1280,5120,20480] [--batch-triangles 1280]
"""
import argparse
import os
import pathlib
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", str(len(os.sched_getaffinity(0))))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_crowns import config, crown, sphere  # noqa: E402

BUDGET = 4096  # the "standard" preset
SAMPLING_BUDGETS = (32768, 131072)
SUBDIVISIONS = {320: 2, 1280: 3, 5120: 4, 20480: 5}  # icosphere triangles: 20 x 4^n


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--crowns", type=int, default=100)
    parser.add_argument("--sizes", default="320,1280,5120,20480")
    parser.add_argument("--batch-triangles", type=int, default=1280)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    scene = q.EmbreeSceneManager()
    print(f"one icosphere crown of radius 2, OpenMP threads: {os.environ['OMP_NUM_THREADS']} "
          f"(CPUs allowed: {len(os.sched_getaffinity(0))})")
    print(f"{'triangles':>10} {'preparation ms':>15} {'4096 samples ms':>16} {'samples/s':>10} "
          f"{'sampling samples/s':>19}")
    for size in sizes:
        vertices, triangles = sphere(q, 2.0, SUBDIVISIONS[size])
        request = crown(vertices, triangles)

        def run(budget):
            return best_of(args.repeats, lambda: q._debug_turbid_samples_embree(
                scene, request, "standard", 1, sample_budget=budget))

        preparation = run(1)
        standard = run(BUDGET)
        small, large = (run(budget) for budget in SAMPLING_BUDGETS)
        sampling = (SAMPLING_BUDGETS[1] - SAMPLING_BUDGETS[0]) / (large - small) if large > small else float("nan")
        print(f"{len(triangles):>10} {1e3 * preparation:15.1f} {1e3 * standard:16.1f} {BUDGET / standard:10.0f} "
              f"{sampling:19.0f}")

    vertices, triangles = sphere(q, 2.0, SUBDIVISIONS[args.batch_triangles])
    descriptions = [dict(request=crown(vertices, triangles, domain_key=k + 1, instance_id=k + 1, component_id=k + 1),
                         config=config(quality="preview", sample_budget=0, seed=k + 1))
                    for k in range(args.crowns)]

    def batch():
        q._build_turbid_domains_embree(q.EmbreeSceneManager(), descriptions)

    seconds = best_of(args.repeats, batch)
    print(f"batch build of {args.crowns} crowns of {len(triangles)} triangles (preview, 512 samples each): "
          f"{seconds:.3f} s, {args.crowns * 512 / seconds:.0f} samples/s")


if __name__ == "__main__":
    main()
