"""A forest image on the CPU: radiance, its Monte Carlo error, and where the light came from.

Six trees on a periodic 12 m tile: trunks are cylinder meshes with a bark
material, crowns are ellipsoids of vegetation medium (sphere meshes scaled per
tree, leaf area density 1.2 m2/m3, planophile leaves of 5 cm), over a soil;
sun at 40 deg zenith and a uniform sky, in a red (660 nm) and a near-infrared
(860 nm) band. A perspective camera looks over the stand.

simulate_cpu returns, per pixel and band (arrays of shape (rows, columns, bands)):
  "payload"           mean radiance, W m-2 sr-1 nm-1 (the unit of the spectral table)
  "standard_error"    Monte Carlo standard error of that mean, from the spp samples
  "event_aov"         the radiance split by the event that added it: light scattered
                      at a "surface", in a vegetation "medium", seen from the
                      "environment" (sky, sun disc) or "emission"; the four sum to payload
  "scattering_order"  layers 0 .. max_output_order + 1: radiance by the number of
                      scattering events before it (the last layer gathers the rest);
                      they sum to payload

Run with a file name to also save a false-colour PNG (near infrared as red).
"""
import sys

import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, direction, look_at

TILE = 12.0
SOIL = [0.14, 0.24]
BARK = [0.12, 0.32]
LEAF = dict(front=[0.055, 0.47], back=[0.075, 0.44], transmittance=[0.035, 0.45])
SUN = dict(zenith=40.0, irradiance=[1.55, 0.98])   # W m-2 nm-1 normal to the beam
SKY = [0.045, 0.016]                                # W m-2 sr-1 nm-1, every direction alike
TREES = [(2.5, 3.0, 2.0, 3.0), (7.5, 2.5, 1.8, 2.6), (10.0, 7.0, 2.1, 3.2),
         (4.0, 8.5, 1.9, 2.8), (7.0, 10.0, 1.6, 2.4), (1.8, 10.5, 1.5, 2.2)]  # x, y, crown radius, half height
CROWN_BASE = 3.0


def build_scene():
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(2)
    table = SpectralTable(2)
    soil_at, bark_at = table.add(SOIL), table.add(BARK)
    leaf_at = table.add(LEAF["front"], LEAF["back"], LEAF["transmittance"])
    sun_at, sky_at = table.add(SUN["irradiance"]), table.add(SKY)
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)
    bark = scene.add_material(0, bark_at)
    # A leaf's two scalars (mean reflectance, mean transmittance) choose reflection or transmission.
    leaf = scene.add_material(13, leaf_at, [float(np.mean(LEAF["front"])), float(np.mean(LEAF["transmittance"]))])

    ground = q.make_ground_plane(TILE / 2, TILE / 2, soil, TILE)
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], soil),
                       TILE / 2, TILE / 2, 0.0)
    sphere = q.make_sphere(1.0, [0.0, 0.0, 0.0], 2)
    for x, y, radius, half_height in TREES:
        centre = CROWN_BASE + half_height
        trunk = q.make_cylinder(0.15, centre, 8)
        scene.add_instance(scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark), x, y, 0.0)
        # Each crown gets its own scaled mesh: an unevenly scaled instance would tilt its normals.
        crown = sphere["vertices"] * np.float32([radius, radius, half_height]) + np.float32([x, y, centre])
        scene.add_instance(scene.add_mesh(crown, np.zeros((0, 3), np.float32), sphere["indices"], leaf))
    # Medium 0 (density, planophile, leaves inside, 5 cm leaves) bound to the leaf material only.
    scene.set_optical_turbid_media(np.float32([1.2]), np.int32([1]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, 0]))
    scene.set_emitter(0, direction(SUN["zenith"], 20.0), sun_at)
    scene.set_sky(sky_at)
    scene.set_repetitive(8, TILE, TILE)
    scene.set_measurement_plane(max(CROWN_BASE + 2 * h for *_, h in TREES))
    scene.set_sensor(1, 96, 64, 0.0, 0.0, look_at([-8.0, -10.0, 14.0], [8.0, 8.0, 3.0]), fov=45.0)
    scene.build()
    return scene


def false_colour(image):
    red, nir = image[..., 0], image[..., 1]
    rgb = np.stack([nir, red * 2.5, red * 1.5], axis=-1)
    rgb = rgb / max(np.percentile(rgb, 99.5), 1e-9)
    return (np.clip(rgb, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)


def main():
    scene = build_scene()
    spp = 16
    r = q.simulate_cpu(scene, spp=spp, max_depth=8,
                       outputs=["standard_error", "event_aov", "scattering_order"], max_output_order=2)
    image, se = r["payload"], r["standard_error"]
    pixels = image.shape[0] * image.shape[1]
    print(f"image {image.shape[1]} x {image.shape[0]} pixels, {spp} samples per pixel, "
          f"{scene.n_primitives()} triangles, {scene.num_optical_turbid_media()} medium")
    events = r["event_aov"]
    orders = r["scattering_order"]
    for b, band in enumerate(("red", "nir")):
        mean = image[..., b].mean()
        print(f"{band}: mean radiance = {mean:.5f} W m-2 sr-1 nm-1  se = "
              f"{np.sqrt((se[..., b] ** 2).sum()) / pixels:.6f}  median_pixel_relative_se = "
              f"{np.median(se[..., b] / np.maximum(image[..., b], 1e-12)):.3f}")
        shares = {k: events[k][..., b].sum() / image[..., b].sum() for k in events}
        print(f"{band} event shares: " + "  ".join(f"{k} = {v:.3f}" for k, v in shares.items()))
        print(f"{band} order shares: " + "  ".join(f"order{k} = {orders[k, ..., b].sum() / image[..., b].sum():.3f}"
                                                 for k in range(orders.shape[0])))
        closure_events = np.abs(sum(events[k][..., b] for k in events) - image[..., b]).max()
        closure_orders = np.abs(orders[..., b].sum(axis=0) - image[..., b]).max()
        print(f"{band} closure: events = {closure_events:.2e}  orders = {closure_orders:.2e}  "
              "(largest |layer sum - radiance| over the pixels)")
    if len(sys.argv) > 1:
        from PIL import Image
        Image.fromarray(false_colour(image)).save(sys.argv[1])
        print(f"false-colour image -> {sys.argv[1]}")


if __name__ == "__main__":
    main()
