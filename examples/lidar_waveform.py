"""Lidar on the CPU: a full waveform through a leaf layer and a first-return point cloud.

A soil (reflectance 0.4 at the laser wavelength) under a leaf layer from 4 m to
7 m (leaf area density 0.8 m2/m3, spherical leaves, reflectance 0.45,
transmittance 0.1) filling a periodic 10 m tile. A nadir pulse is fired from
10 m above the soil.

simulate_lidar_cpu returns:
  "waveform"     energy received per range bin, shape (pulses, bins, wavelengths),
                 in the unit of pulse_energy (J here); bin k covers ranges from
                 min_range + k * range_resolution (m)
  "points"       one row per return found in the waveforms (or per first hit in
                 direct mode), 8 columns:
                 x, y, z (m), intensity (energy of the peak bin, J), return
                 number (1-based), returns of that pulse, range (m), pulse index
  "num_bins", "num_returns"

A flat Lambertian surface at slant range R returns E * rho * A * cos(theta) / (pi R^2)
(pulse energy E, receiver area A, theta the pulse's incidence angle: 0 here). Seen through the layer, laser and receiver share the line
of sight, so the gaps count once: the soil return is the bare soil's times
exp(-G LAD depth).
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, box_mesh, square_mesh

TILE = 10.0
SOIL = 0.4
LAYER = (4.0, 7.0)
LAD = 0.8
PULSE = dict(pulse_energy=1e-3, sensor_area=0.05, range_resolution=0.15, max_range=20.0)  # J, m2, m, m
COLUMNS = ("x", "y", "z", "intensity", "return", "of", "range", "pulse")


def build_scene(with_leaves):
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(1)
    table = SpectralTable(1)
    soil_at, leaf_at = table.add(SOIL), table.add(0.45, 0.45, 0.1)
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)
    leaf = scene.add_material(13, leaf_at, [0.45, 0.1])
    scene.add_instance(scene.add_mesh(*square_mesh((0, 0), (TILE, TILE), 0.0), soil))
    if with_leaves:
        scene.add_instance(scene.add_mesh(*box_mesh((0, 0, LAYER[0]), (TILE, TILE, LAYER[1])), leaf))
        scene.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                       np.int32([-1, 0]))
    scene.set_repetitive(20, TILE, TILE)
    scene.build()
    return scene


def fire(scene, origins, directions, **kw):
    return q.simulate_lidar_cpu(scene, np.float32(origins).ravel(), np.float32(directions).ravel(),
                                len(origins), **PULSE, **kw)


def main():
    origin, down = [[5.0, 5.0, 10.0]], [[0.0, 0.0, -1.0]]
    canopy, bare = build_scene(True), build_scene(False)
    r = fire(canopy, origin, down, beam_samples_per_dim=4, max_returns_per_pulse=8,
             peak_threshold=1e-12)
    w = r["waveform"][0, :, 0]
    print(f"waveform: {r['num_bins']} bins of {PULSE['range_resolution']} m, total energy = {w.sum():.4e} J, "
          f"returns = {r['num_returns']}")
    print("  " + "  ".join(f"{c:>9s}" for c in COLUMNS))
    for row in r["points"]:
        print("  " + "  ".join(f"{v:9.4g}" for v in row))
    soil_bins = slice(int(9.0 / PULSE["range_resolution"]), int(11.0 / PULSE["range_resolution"]))
    through = w[soil_bins].sum()
    open_soil = fire(bare, origin, down, beam_samples_per_dim=4)["waveform"][0, soil_bins, 0].sum()
    print(f"soil return: through the layer = {through:.4e} J  bare = {open_soil:.4e} J  "
          f"ratio = {through / open_soil:.6f}  beer = {np.exp(-0.5 * LAD * (LAYER[1] - LAYER[0])):.6f}")
    expected = PULSE["pulse_energy"] * SOIL * PULSE["sensor_area"] / (np.pi * 10.0 ** 2)
    print(f"bare soil at 10 m: waveform sum = {open_soil:.6e} J  e_rho_a_over_pi_r2 = {expected:.6e} J")

    # Direct mode: the first surface each pulse meets (vegetation media are not
    # seen, only meshes), here a scan line of 11 pulses over the bare soil.
    xs = np.linspace(1.0, 9.0, 11)
    cloud = fire(bare, [[x, 5.0, 10.0] for x in xs], down * len(xs), direct_mode=True)
    print(f"direct mode: {cloud['num_returns']} points, ranges {cloud['points'][:, 6].min():.3f} to "
          f"{cloud['points'][:, 6].max():.3f} m, intensity = {cloud['points'][0, 3]:.6e} J")


if __name__ == "__main__":
    main()
