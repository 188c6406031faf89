"""Absorbed light, fAPAR and flux grids from forward photon runs on the CPU.

A closed leaf layer (a box of vegetation medium filling a periodic 10 m tile
from 0.5 m to 2.5 m, leaf area density 1 m2/m3: LAI 2) over a soil, sun at
30 deg zenith.

1. Black leaves over a black soil, sun only: the leaves absorb what the beam
   loses, fAPAR = 1 - exp(-G LAI / cos(sun zenith)) with G = 1/2 (spherical
   leaves), and each 0.5 m sub-layer absorbs the difference of the beam between
   its top and its bottom (Beer's law). simulate_forward_cpu tallies absorbed
   energy in a grid of columns (nx x ny) and height layers (layer_heights).
2. Green leaves (one PAR band) over a grey soil under sun and sky: fAPAR under
   both sources, and the energy closure absorbed + escaped = incident.
3. The same scene through simulate_flux_cpu: per column the energy arriving at
   interactions ("downwelling", split into sun-borne and sky-borne parts with
   decompose=True) and leaving them ("upwelling"), and the same closure.

Every photon tally is energy: the unit of the sun irradiance in the spectral
table times m2 of the tile (here W), summed over the cells; divide by the cell
area for W m-2, or by "incident" for fractions.
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, box_mesh, direction, square_mesh

TILE = 10.0
LAYER = (0.5, 2.5)
LAD = 1.0
G = 0.5
SUN_ZENITH = 30.0
PAR_IRRADIANCE = 400.0    # W m-2 of PAR normal to the beam (one broad band)
SKY_RADIANCE = 30.0       # W m-2 sr-1 of PAR, uniform sky (pi * 30 = 94 W m-2 on a horizontal surface)
HEIGHTS = np.float32([-1.0, 0.5, 1.0, 1.5, 2.0, 2.5, 10.0])  # layer 0: the soil; layers 1-4: the leaf layer


def build_scene(leaf_reflectance, leaf_transmittance, soil, sky):
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(1)
    table = SpectralTable(1)
    soil_at = table.add(soil)
    leaf_at = table.add(leaf_reflectance, leaf_reflectance, leaf_transmittance)
    sun_at, sky_at = table.add(PAR_IRRADIANCE), table.add(SKY_RADIANCE)
    scene.upload_spectral_params(table.array())
    soil_material = scene.add_material(0, soil_at)
    leaf = scene.add_material(13, leaf_at, [leaf_reflectance, leaf_transmittance])
    scene.add_instance(scene.add_mesh(*square_mesh((0, 0), (TILE, TILE), 0.0), soil_material))  # instance 0
    scene.add_instance(scene.add_mesh(*box_mesh((0, 0, LAYER[0]), (TILE, TILE, LAYER[1])), leaf))
    scene.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0]))
    scene.set_emitter(0, direction(SUN_ZENITH), sun_at)
    if sky:
        scene.set_sky(sky_at)
    scene.set_repetitive(20, TILE, TILE)
    scene.set_measurement_plane(LAYER[1])
    scene.build()
    return scene


def black_leaves():
    scene = build_scene(0.0, 0.0, soil=0.0, sky=False)
    r = q.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=HEIGHTS, num_photons=200_000, per_leaf=True,
                               terrain_instance_id=0)
    incident = r["incident"][0]
    # "leaf": one row per scene triangle, then one row per medium (the last row here).
    fapar = r["leaf"][-1, 0] / incident
    mu = np.cos(np.radians(SUN_ZENITH))
    print(f"black leaves: fapar = {fapar:.4f}  beer = {1 - np.exp(-G * LAD * (LAYER[1] - LAYER[0]) / mu):.4f}")
    profile = r["grid"].sum(axis=(1, 2))[:, 0] / incident   # absorbed fraction per height layer
    for k in range(1, 5):
        z_low, z_high = HEIGHTS[k], HEIGHTS[k + 1]
        beer = np.exp(-G * LAD * (LAYER[1] - z_high) / mu) - np.exp(-G * LAD * (LAYER[1] - z_low) / mu)
        print(f"  layer {z_low:.1f}-{z_high:.1f} m: absorbed = {profile[k]:.4f}  beer = {beer:.4f}")
    print(f"  soil: absorbed = {r['terrain'][0] / incident:.4f}  "
          f"beer = {np.exp(-G * LAD * (LAYER[1] - LAYER[0]) / mu):.4f}")


def green_leaves():
    scene = build_scene(0.08, 0.05, soil=0.15, sky=True)
    area = TILE * TILE
    # prob_sun: the share of photons started from the sun; each source's photons carry
    # its own energy, so any share gives the same expected tallies.
    r = q.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=HEIGHTS, num_photons=200_000, per_leaf=True,
                               terrain_instance_id=0, prob_sun=0.6, max_depth=50)
    incident = r["incident"][0]
    expected_incident = area * (PAR_IRRADIANCE * np.cos(np.radians(SUN_ZENITH)) + np.pi * SKY_RADIANCE)
    absorbed = r["grid"].sum() + r["terrain"][0]
    print(f"green leaves: incident = {incident:.1f} W  expected = {expected_incident:.1f} W")
    print(f"  fapar = {r['leaf'][-1, 0] / incident:.4f}  (direct = {r['grid_direct'].sum() / incident:.4f}, "
          f"diffuse = {r['grid_diffuse'].sum() / incident:.4f} of the incident)")
    print(f"  closure: absorbed = {absorbed:.1f} W  escaped = {r['escaped'][0]:.1f} W  "
          f"sum/incident = {(absorbed + r['escaped'][0]) / incident:.4f}")

    f = q.simulate_flux_cpu(scene, 2, 2, 200_000, 1, prob_sun=0.6, max_depth=50, decompose=True)
    cell = area / 4
    print("flux run, per column (W m-2):")
    print(f"  downwelling = {f['downwelling'][..., 0].mean() / cell:.1f}  "
          f"(direct = {f['downwelling_direct'][..., 0].mean() / cell:.1f}, "
          f"diffuse = {f['downwelling_diffuse'][..., 0].mean() / cell:.1f})  "
          f"upwelling = {f['upwelling'][..., 0].mean() / cell:.1f}")
    flux_closure = (f["grid"].sum() + f["terrain"][0] + f["escaped"][0]) / f["incident"][0]
    print(f"  closure: sum/incident = {flux_closure:.4f}  albedo = {f['escaped'][0] / f['incident'][0]:.4f}")


def main():
    black_leaves()
    green_leaves()


if __name__ == "__main__":
    main()
