"""Canopy BRF on the CPU, checked against the black-leaf answer.

A closed canopy layer (a box of vegetation medium that fills a periodic 10 m
tile, 2 m deep, leaf area density 1 m2/m3, so LAI 2) of black leaves
(reflectance and transmittance 0) stands 0.5 m above a Lambertian soil. Only
the soil reflects, so the bidirectional reflectance factor is the soil's
reflectance seen through the gaps twice:

    BRF(view) = rho_soil * exp(-G LAI / cos(sun zenith)) * exp(-G LAI / cos(view zenith))

with G = 1/2 for spherical leaf angles. The leaves' size is set to 0, which
switches the hotspot correction off, so the two gap probabilities stay
independent even where the view meets the sun.

The BRF is computed three ways:
  1. simulate_forward_cpu with BRF directions (photons from the sun, next-event
     estimates toward each view): BRF = pi * brf / (incident * cos(view)).
  2. simulate_brf_cpu (one orthographic camera image per view direction):
     its "brf" is mean radiance * tile area * cos(view), so
     BRF = pi * brf / (tile area * cos(view) * E * cos(sun zenith)).
  3. simulate_cpu with a nadir camera and outputs=["standard_error"]: the mean
     radiance L of the image with its Monte Carlo error, BRF = pi L / (E cos(sun)).
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, box_mesh, direction, nadir_camera, square_mesh

TILE = 10.0                        # m, the periodic tile
LAYER = (0.5, 2.5)                 # bottom and top of the leaf layer, m
LAD = 1.0                          # leaf area density, m2 leaf / m3
G = 0.5                            # projection function of spherical leaves
SOIL = [0.10, 0.30]                # soil reflectance, red and near-infrared band
SUN_ZENITH = 30.0                  # deg
SUN_IRRADIANCE = [1.0, 1.0]        # W m-2 nm-1, normal to the beam
VIEW_ZENITHS = [0.0, 30.0, -30.0, 50.0]  # deg in the sun's principal plane, + on the sun's side


def build_scene():
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(2)
    table = SpectralTable(2)
    soil_at = table.add(SOIL)
    leaf_at = table.add(0.0, 0.0, 0.0)          # front reflectance, back reflectance, transmittance
    sun_at = table.add(SUN_IRRADIANCE)
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)        # 0: Lambertian
    leaf = scene.add_material(13, leaf_at, [0.0, 0.0])  # 13: leaf; scalars: mean reflectance, transmittance

    scene.add_instance(scene.add_mesh(*square_mesh((0, 0), (TILE, TILE), 0.0), soil))  # instance 0
    scene.add_instance(scene.add_mesh(*box_mesh((0, 0, LAYER[0]), (TILE, TILE, LAYER[1])), leaf))
    # One medium: density, leaf-angle code (0 spherical), orientation (1: the leaves
    # fill the inside of the outward-wound box), leaf size (0: no hotspot), and the
    # medium of every material (-1: none).
    scene.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0]))
    scene.set_emitter(0, direction(SUN_ZENITH), sun_at)
    scene.set_repetitive(20, TILE, TILE)         # the tile repeats: a closed canopy
    scene.set_measurement_plane(LAYER[1])        # photons enter just above the canopy top
    scene.set_sensor(0, 16, 16, TILE, TILE, nadir_camera(TILE / 2, TILE / 2, 50.0))
    scene.build()
    return scene


def analytic_brf(view_zenith):
    lai = LAD * (LAYER[1] - LAYER[0])
    mu_s, mu_v = np.cos(np.radians(SUN_ZENITH)), np.cos(np.radians(view_zenith))
    return np.asarray(SOIL) * np.exp(-G * lai / mu_s) * np.exp(-G * lai / mu_v)


def main():
    scene = build_scene()
    views = np.array([direction(abs(z), 0.0 if z >= 0 else 180.0) for z in VIEW_ZENITHS], np.float32)
    cos_v = views[:, 2:3]
    e_cos_s = np.asarray(SUN_IRRADIANCE) * np.cos(np.radians(SUN_ZENITH))

    forward = q.simulate_forward_cpu(scene, layer_heights=np.float32([-1.0, 10.0]), num_photons=100_000,
                                     num_bands=2, brf_directions=views.ravel(), num_brf_dirs=len(views))
    brf_forward = np.pi * forward["brf"] / (forward["incident"] * cos_v)

    camera_brf = q.simulate_brf_cpu(scene, views.ravel(), num_photons=len(views) * 1024 * 32)
    brf_camera = np.pi * camera_brf["brf"] / (TILE * TILE * cos_v * e_cos_s)

    nadir = q.simulate_cpu(scene, spp=64, max_depth=4, outputs=["standard_error"])
    pixels = nadir["payload"].shape[0] * nadir["payload"].shape[1]
    brf_nadir = np.pi * nadir["payload"].mean(axis=(0, 1)) / e_cos_s
    # Pixels are independent: the error of their mean is the root sum of squares / pixels.
    brf_nadir_se = np.pi * np.sqrt((nadir["standard_error"] ** 2).sum(axis=(0, 1))) / pixels / e_cos_s

    print(f"black leaves, LAI {LAD * (LAYER[1] - LAYER[0]):.1f}, sun zenith {SUN_ZENITH:.0f} deg, soil {SOIL}")
    for k, zenith in enumerate(VIEW_ZENITHS):
        want = analytic_brf(zenith)
        for b, band in enumerate(("red", "nir")):
            print(f"view {zenith:+.0f} deg {band}: analytic = {want[b]:.5f}  forward = {brf_forward[k, b]:.5f}  "
                  f"camera = {brf_camera[k, b]:.5f}")
    for b, band in enumerate(("red", "nir")):
        print(f"nadir image {band}: brf = {brf_nadir[b]:.5f}  se = {brf_nadir_se[b]:.5f}  "
              f"(mean radiance {nadir['payload'][..., b].mean():.5f} W m-2 sr-1 nm-1)")


if __name__ == "__main__":
    main()
