"""CPU leaf-area sampling of Turbid crowns: accepted samples per second at the
three quality presets (their default budgets) on a closed icosphere crown, and
the wall time of one batch build of 100 crowns.

Run: .venv/bin/python bench/bench_turbid_sampling.py [--repeats 3] [--crowns 100]
"""
import argparse
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from qaro3d import qaro_gpu as q  # noqa: E402
from turbid_crowns import config, crown, sphere  # noqa: E402

PRESETS = [("preview", 512), ("standard", 4096), ("high", 16384)]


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
    args = parser.parse_args()
    scene = q.EmbreeSceneManager()
    vertices, triangles = sphere(q, 2.0, 2)  # 320 triangles
    request = crown(vertices, triangles)
    print(f"crown: icosphere of {len(triangles)} triangles, one owner")
    print(f"{'quality':>10} {'budget':>8} {'seconds':>9} {'samples/s':>12}")
    for quality, budget in PRESETS:
        seconds = best_of(args.repeats, lambda: q._debug_turbid_samples_embree(scene, request, quality, 1))
        print(f"{quality:>10} {budget:>8} {seconds:9.3f} {budget / seconds:12.0f}")

    descriptions = [dict(request=crown(vertices, triangles, domain_key=k + 1, instance_id=k + 1, component_id=k + 1),
                         config=config(quality="preview", sample_budget=0, seed=k + 1))
                    for k in range(args.crowns)]

    def batch():
        q._build_turbid_domains_embree(q.EmbreeSceneManager(), descriptions)

    seconds = best_of(args.repeats, batch)
    print(f"batch build of {args.crowns} crowns (preview, 512 samples each): {seconds:.3f} s, "
          f"{args.crowns * 512 / seconds:.0f} samples/s")


if __name__ == "__main__":
    main()
