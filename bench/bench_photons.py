"""Photon, lidar and media-aware camera throughput on the reference forest with
turbid crowns, for 1, 2 and all cores.

The reference forest of bench/reference_scene.py (leaf-triangle crowns) gains a
second kind of tree: spherical crowns filled with an optical turbid medium,
placed between the others, so that every run below traces surfaces and media.
The scene is periodic (the 100 m plot repeats) with the measurement plane at
the canopy top. The runs start one worker per hardware thread; the core count is
set with the process's CPU affinity. Worker counts: QARO_BENCH_THREADS="1,2,8"
(default 1, 2 and all).

Figures: forward photons/s (simulate_forward_cpu, per-leaf tallies and two BRF
directions), flux photons/s (simulate_flux_cpu), lidar pulses/s (waveform mode,
default beam of 81 samples), media-aware camera samples/s (simulate_cpu).

Run: .venv/bin/python bench/bench_photons.py [--photons 400000] [--pulses 2000] [--size 96] [--spp 4]
"""
import argparse
import contextlib
import os
import pathlib
import sys
import time

import numpy as np

from qaro3d import qaro_gpu as q

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import reference_scene  # noqa: E402

TURBID_CROWN_RADIUS = 2.5
TURBID_CROWN_HEIGHT = 5.0
TURBID_LAD = 1.2


def add_turbid_crowns(scene, trees_per_side=reference_scene.TREES_PER_SIDE):
    """Spherical turbid crowns halfway between the reference trees, then rebuilds."""
    spectra = reference_scene.SPECTRA["leaf"]
    table = list(reference_scene_table()) + spectra
    scene.upload_spectral_params(np.array(table, np.float32))
    leaf = scene.add_material(13, len(table) - len(spectra), [0.25, 0.245])
    sphere = q.make_sphere(TURBID_CROWN_RADIUS, (0.0, 0.0, 0.0), 2)
    mesh = scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], leaf)
    spacing = reference_scene.PLOT / trees_per_side
    for j in range(trees_per_side):
        for i in range(trees_per_side):
            scene.add_instance(mesh, (i + 1.0) * spacing, (j + 1.0) * spacing, TURBID_CROWN_HEIGHT, 1.0)
    materials = leaf + 1
    scene.set_optical_turbid_media(np.array([TURBID_LAD], np.float32), np.array([0], np.int32),
                                   np.array([1], np.int32), np.array([0.05], np.float32),
                                   np.array([-1] * (materials - 1) + [0], np.int32))
    scene.set_repetitive(4, reference_scene.PLOT, reference_scene.PLOT)
    scene.build()
    scene.set_measurement_plane(scene.max_height())


def reference_scene_table():
    table = []
    for values in reference_scene.SPECTRA.values():
        table += values
    return table


@contextlib.contextmanager
def cores_limited_to(cores):
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(everything)[:cores])
    try:
        yield
    finally:
        os.sched_setaffinity(0, everything)


@contextlib.contextmanager
def native_output_silenced():
    """The runs print their summary lines from native code, on file descriptor 1."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def rate(work, run, repeats=3):
    """Work per second of the best of `repeats` runs after a warm-up (first touch
    of the scene and the tallies); the best run is the least disturbed by other
    processes."""
    run()
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    return work / best


def lidar_pulses(n):
    rng = np.random.default_rng(7)
    xy = rng.uniform(0.0, reference_scene.PLOT, (n, 2)).astype(np.float32)
    origins = np.column_stack([xy, np.full(n, 60.0, np.float32)]).ravel()
    directions = np.tile(np.array([0.0, 0.0, -1.0], np.float32), n)
    return origins, directions


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--photons", type=int, default=400000)
    parser.add_argument("--pulses", type=int, default=2000)
    parser.add_argument("--size", type=int, default=96)
    parser.add_argument("--spp", type=int, default=4)
    args = parser.parse_args()

    t0 = time.perf_counter()
    scene = reference_scene.build_reference_scene(q)
    add_turbid_crowns(scene)
    reference_scene.set_nadir_camera(scene, args.size, args.size)
    print(f"reference forest with turbid crowns: {scene.num_instances()} instances, {scene.n_primitives()} "
          f"triangles, {scene.num_optical_turbid_media()} medium; built in {time.perf_counter() - t0:.1f} s")
    print(f"forward/flux {args.photons} photons, lidar {args.pulses} pulses (81 beam samples), "
          f"camera {args.size}x{args.size} x {args.spp} spp; other builds may share this machine")

    heights = np.array([0.0, 2.0, 6.0, 12.0], np.float32)
    brf = np.array([0.0, 0.0, 1.0, 0.5, 0.0, 0.866], np.float32)
    origins, directions = lidar_pulses(args.pulses)
    runs = {
        "forward photons/s": (args.photons, lambda: q.simulate_forward_cpu(
            scene, 10, 10, heights, args.photons, 2, True, brf, 2, prob_sun=0.8, max_depth=16)),
        "flux photons/s": (args.photons, lambda: q.simulate_flux_cpu(
            scene, 10, 10, args.photons, 2, prob_sun=0.8, decompose=True)),
        "lidar pulses/s": (args.pulses, lambda: q.simulate_lidar_cpu(
            scene, origins, directions, args.pulses, max_range=100.0)),
        "camera samples/s": (args.size * args.size * args.spp, lambda: q.simulate_cpu(
            scene, spp=args.spp, max_depth=8)),
    }
    counts = sorted({1, min(2, len(os.sched_getaffinity(0))), len(os.sched_getaffinity(0))})
    if os.environ.get("QARO_BENCH_THREADS"):
        counts = [max(1, int(t)) for t in os.environ["QARO_BENCH_THREADS"].split(",") if t.strip()]
    print(f"{'cores':>5} " + " ".join(f"{name:>18}" for name in runs) + "   scaling")
    base = None
    for cores in counts:
        with cores_limited_to(cores), native_output_silenced():
            figures = [rate(work, run) for work, run in runs.values()]
        base = base or figures
        scaling = " ".join(f"{f / b:.2f}" for f, b in zip(figures, base))
        print(f"{cores:5d} " + " ".join(f"{f:18.0f}" for f in figures) + f"   {scaling}")


if __name__ == "__main__":
    main()
