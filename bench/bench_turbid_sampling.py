"""CPU leaf-area sampling of Turbid crowns: accepted samples per second on
closed icosphere crowns of 320 to 20,480 boundary triangles (one owner), and
the wall time of one batch build of 100 crowns.

For each crown: the rate of one "standard" run (4,096 samples), which includes
the preparation of the request (closed-boundary validation, world triangles,
volume, the boundary index), and the rate of the sampling alone, from the extra
time a run of 16,384 samples takes. The thread count is OpenMP's default (set
OMP_NUM_THREADS to change it).

Run: .venv/bin/python bench/bench_turbid_sampling.py [--repeats 3] [--crowns 100]
     [--sizes 320,1280,5120,20480] [--batch-triangles 1280]
"""
import argparse
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_crowns import config, crown, sphere  # noqa: E402

BUDGET = 4096  # the "standard" preset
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
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--crowns", type=int, default=100)
    parser.add_argument("--sizes", default="320,1280,5120,20480")
    parser.add_argument("--batch-triangles", type=int, default=1280)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    scene = q.EmbreeSceneManager()
    threads = os.environ.get("OMP_NUM_THREADS", f"default ({os.cpu_count()} cores)")
    print(f"one icosphere crown of radius 2, OpenMP threads: {threads}")
    print(f"{'triangles':>10} {'4096 samples s':>15} {'samples/s':>10} {'sampling samples/s':>19}")
    for size in sizes:
        vertices, triangles = sphere(q, 2.0, SUBDIVISIONS[size])
        request = crown(vertices, triangles)
        standard = best_of(args.repeats, lambda: q._debug_turbid_samples_embree(scene, request, "standard", 1))
        high = best_of(args.repeats, lambda: q._debug_turbid_samples_embree(
            scene, request, "standard", 1, sample_budget=4 * BUDGET))
        marginal = 3 * BUDGET / (high - standard) if high > standard else float("nan")
        print(f"{len(triangles):>10} {standard:15.3f} {BUDGET / standard:10.0f} {marginal:19.0f}")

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
