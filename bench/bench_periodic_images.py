"""Camera paths per second on the reference forest repeated as a periodic tile.

Three builds of the same forest: not repeated; repeated on a tile its trees
cross (the plot itself: trees at the edges reach past the walls and come back
through the opposite ones as periodic images); and repeated on a slightly
larger tile with the forest moved inside, so that nothing crosses and no image
is built. The last must run as fast as the plain build: walks only stop at the
walls there.

Run: .venv/bin/python bench/bench_periodic_images.py [--size 128] [--spp 4]
"""
import argparse
import pathlib
import sys
import time

import numpy as np

from qaro3d import qaro_gpu as q

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import reference_scene  # noqa: E402

MARGIN = 2.0  # the forest reaches about 1 m past the plot on each side


def paths_per_second(scene, size, spp, tile):
    camera = np.array([1, 0, 0, tile / 2, 0, 1, 0, tile / 2, 0, 0, 1, 50], np.float32)
    scene.set_sensor(0, size, size, tile, tile, camera)
    q.simulate_cpu(scene, spp=1, max_depth=8)  # warm up
    t0 = time.perf_counter()
    q.simulate_cpu(scene, spp=spp, max_depth=8)
    return size * size * spp / (time.perf_counter() - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--spp", type=int, default=4)
    args = parser.parse_args()
    plot = reference_scene.PLOT
    rows = []
    scene = reference_scene.build_reference_scene(q)
    rows.append(("not repeated", paths_per_second(scene, args.size, args.spp, plot)))
    scene.set_repetitive(20, plot, plot)
    scene.build()
    rows.append(("periodic, trees cross the walls (images)", paths_per_second(scene, args.size, args.spp, plot)))
    scene = reference_scene.build_reference_scene(q, shift=(MARGIN, MARGIN))
    tile = plot + 2.0 * MARGIN
    rows.append(("not repeated, moved", paths_per_second(scene, args.size, args.spp, tile)))
    scene.set_repetitive(20, tile, tile)
    scene.build()
    rows.append(("periodic, nothing crosses (no images)", paths_per_second(scene, args.size, args.spp, tile)))
    for name, rate in rows:
        print(f"{name:45s} {rate:12.0f} camera paths/s")


if __name__ == "__main__":
    main()
