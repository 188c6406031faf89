"""Backward-render throughput on the reference forest, for 1, 2 and all cores.

simulate_cpu always starts one worker per hardware thread, so the core count of
the Python runs is set with the process's CPU affinity. The C++ benchmark
(bench/embree_raw_rate.cpp, built with the tests) sets the worker count exactly,
counts the renderer's rays per sample by kind (camera and bounce closest hits,
sun shadow tests) and measures the raw Embree rate of rays of each kind on the
same scene. The Embree bound is the samples per second the renderer would reach
if shading cost nothing: 1 / sum over kinds of (rays per sample / raw rate).
Its figures (the round of median ratio; rounds alternate render and raw rates)
are reported beside the Python ones (the median run). Worker counts: QARO_BENCH_THREADS="1,2,8" (default 1, 2 and all).

Run: .venv/bin/python bench/bench_backward.py [--size 192] [--spp 8]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

from qaro3d import qaro_gpu as q

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import reference_scene  # noqa: E402

RAW_RATE = HERE.parent / "build" / "cp313-cp313-linux_x86_64" / "bench" / "embree_raw_rate"


def worker_counts():
    text = os.environ.get("QARO_BENCH_THREADS")
    if text:
        return [max(1, int(t)) for t in text.split(",") if t.strip()]
    cores = len(os.sched_getaffinity(0))
    return sorted({1, min(2, cores), cores})


def python_samples_per_second(scene, cores, spp, size, repeats):
    """The median of `repeats` runs, as the C++ figures take the median round."""
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(everything)[:cores])
    try:
        q.simulate_cpu(scene, spp=1, max_depth=8)  # warm up
        elapsed = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            q.simulate_cpu(scene, spp=spp, max_depth=8)
            elapsed.append(time.perf_counter() - t0)
    finally:
        os.sched_setaffinity(0, everything)
    return size * size * spp / statistics.median(elapsed)


def cpp_figures(counts, spp, size, rounds):
    if not RAW_RATE.exists():
        return None
    out = subprocess.run([str(RAW_RATE), ",".join(map(str, counts)), "--size", str(size), "--spp", str(spp),
                          "--rounds", str(rounds), "--json"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=192)
    parser.add_argument("--spp", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3,
                        help="Python runs and C++ rounds per worker count (the median counts)")
    args = parser.parse_args()

    t0 = time.perf_counter()
    scene = reference_scene.build_reference_scene(q)
    reference_scene.set_nadir_camera(scene, args.size, args.size)
    print(f"reference forest: {scene.num_instances()} instances, {scene.n_primitives()} triangles "
          f"({scene.total_triangles()} unique), built in {time.perf_counter() - t0:.1f} s; "
          f"{args.size}x{args.size} image, {args.spp} spp, max depth 8")
    counts = worker_counts()
    cpp = cpp_figures(counts, args.spp, args.size, args.rounds)
    if cpp is None:
        print(f"(C++ benchmark not found at {RAW_RATE}: build with the tests on, e.g. `make build`)")
    elif cpp["primitives"] != scene.n_primitives():
        print("warning: the C++ reference scene differs from the Python one")

    print(f"{'cores':>5} {'samples/s (Python)':>19} {'samples/s (C++)':>16} {'Embree bound':>13} "
          f"{'ratio (C++)':>12} {'ratio (Python)':>15} {'scaling':>8}")
    base = None
    for i, cores in enumerate(counts):
        samples = python_samples_per_second(scene, cores, args.spp, args.size, args.rounds)
        base = base or samples
        row = f"{cores:5d} {samples:19.0f}"
        if cpp is not None:
            run = cpp["runs"][i]
            bound = run["bound_samples_per_s"]
            row += (f" {run['samples_per_s']:16.0f} {bound:13.0f} {run['samples_per_s'] / bound:12.2f} {samples / bound:15.2f}"
                    f" (C++ rounds {run['ratio_min']:.2f}-{run['ratio_max']:.2f})")
        print(row + f" {samples / base:7.2f}x")
    if cpp is not None:
        print("rays per sample and raw Embree rays/s by kind (C++):")
        for run in cpp["runs"]:
            print(f"  {run['threads']} worker(s): camera {run['camera_per_sample']:.3f} at {run['raw_camera_per_s']:.0f}/s, "
                  f"bounce {run['bounce_per_sample']:.3f} at {run['raw_bounce_per_s']:.0f}/s, "
                  f"sun {run['sun_per_sample']:.3f} at {run['raw_sun_per_s']:.0f}/s")
        print("Embree bound = 1 / sum over kinds of (rays per sample / raw rate): samples/s with free shading")
        for run in cpp["runs"]:
            print(f"  {run['threads']} worker(s): bound through the renderer's own queries (straight-ray filter, "
                  f"hit completion) {run['query_bound_samples_per_s']:.0f} samples/s")
        print("by the threads' CPU time (time spent waiting for a core left out):")
        for run in cpp["runs"]:
            print(f"  {run['threads']} worker(s): {run['cpu_samples_per_s']:.0f} samples/s, bound "
                  f"{run['cpu_bound_samples_per_s']:.0f}, ratio {run['cpu_samples_per_s'] / run['cpu_bound_samples_per_s']:.2f} "
                  f"(rounds {run['cpu_ratio_min']:.2f}-{run['cpu_ratio_max']:.2f})")


if __name__ == "__main__":
    main()
