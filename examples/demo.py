"""Demo: a small forest plot rendered on the CPU backend.

Builds a ground plane and a few trees (trunk cylinders, leafy crowns) with
spectral materials in a red and a near-infrared band, a sun and a uniform sky,
renders a perspective radiance image into examples/out/forest.png and prints
BRF values for a few view directions.
"""
import pathlib
import time

import numpy as np
from PIL import Image

from qaro3d import qaro_gpu as q

OUT = pathlib.Path(__file__).resolve().parent / "out"

# Two bands: red (660 nm) and near infrared (860 nm).
SOIL = [0.18, 0.26]
LEAF_FRONT, LEAF_BACK, LEAF_TRANSMITTANCE = [0.05, 0.47], [0.07, 0.45], [0.03, 0.45]
BARK = [0.25, 0.35]
SUN_IRRADIANCE = [1.6, 1.0]
SKY_RADIANCE = [0.06, 0.03]


def spectral_table():
    """Materials, sun and sky in one table; returns the table and the offsets."""
    blocks = {"soil": SOIL, "leaf": LEAF_FRONT + LEAF_BACK + LEAF_TRANSMITTANCE, "bark": BARK,
              "sun": SUN_IRRADIANCE, "sky": SKY_RADIANCE}
    table, offsets = [], {}
    for name, values in blocks.items():
        offsets[name] = len(table)
        table += values
    return np.array(table, np.float32), offsets


def build_scene(plot=20.0):
    scene = q.EmbreeSceneManager()
    table, at = spectral_table()
    scene.set_num_bands(2)
    scene.upload_spectral_params(table)
    soil = scene.add_material(0, at["soil"])
    # The leaf's scalar reflectance and transmittance choose between reflection and transmission.
    leaf = scene.add_material(13, at["leaf"], [float(np.mean(LEAF_FRONT)), float(np.mean(LEAF_TRANSMITTANCE))])
    bark = scene.add_material(0, at["bark"])

    ground = q.make_ground_plane(plot / 2, plot / 2, soil, 5.0)
    ground_mesh = scene.add_mesh(ground["vertices"] + np.float32([plot / 2, plot / 2, 0]), ground["normals"],
                                 ground["indices"], soil)
    trunk = q.make_cylinder(0.15, 3.0, 12)
    trunk_mesh = scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark)
    crown = q.make_sphere(1.6, [0, 0, 0], 2)
    crown_mesh = scene.add_mesh(crown["vertices"], crown["normals"], crown["indices"], leaf)

    scene.add_instance(ground_mesh)
    rng = np.random.default_rng(3)
    for x, y in [(5, 5), (14, 6), (9, 12), (4, 15), (15, 15)]:
        x, y = x + rng.uniform(-1, 1), y + rng.uniform(-1, 1)
        height = rng.uniform(0.8, 1.2)
        scene.add_instance(trunk_mesh, x, y, 0.0, height)
        scene.add_instance(crown_mesh, x, y, 3.0 * height + 1.0, height)

    sun_zenith, sun_azimuth = np.radians(35.0), np.radians(140.0)
    sun = np.array([np.sin(sun_zenith) * np.sin(sun_azimuth), -np.sin(sun_zenith) * np.cos(sun_azimuth),
                    np.cos(sun_zenith)], np.float32)
    scene.set_emitter(0, sun, at["sun"])
    scene.set_sky(at["sky"])
    scene.set_repetitive(2, plot, plot)  # the plot repeats around itself
    scene.build()
    return scene


def perspective_camera(eye, target):
    """Camera-to-world rows looking from eye toward target (the camera looks along its -z)."""
    eye, target = np.asarray(eye, float), np.asarray(target, float)
    back = eye - target
    back /= np.linalg.norm(back)
    right = np.cross([0.0, 0.0, 1.0], back)
    right /= np.linalg.norm(right)
    up = np.cross(back, right)
    return np.array([[right[0], -up[0], back[0], eye[0]],
                     [right[1], -up[1], back[1], eye[1]],
                     [right[2], -up[2], back[2], eye[2]]], np.float32).ravel()


def false_colour(image):
    """NIR, red, red*0.6 as R, G, B with a simple exposure."""
    red, nir = image[..., 0], image[..., 1]
    rgb = np.stack([nir, red * 2.5, red * 1.5], axis=-1)
    rgb = rgb / max(np.percentile(rgb, 99.5), 1e-9)
    return (np.clip(rgb, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)


def main() -> None:
    start = time.perf_counter()
    scene = build_scene()
    print(f"scene: {scene.num_instances()} instances, {scene.n_primitives()} triangles, bounds {scene.aabb()}")

    scene.set_sensor(1, 320, 200, 1, 1, perspective_camera([-6, -8, 9], [10, 10, 2]), fov=55.0)
    result = q.simulate_cpu(scene, spp=32, max_depth=8, outputs=["standard_error"])
    image = result["payload"]
    OUT.mkdir(exist_ok=True)
    path = OUT / "forest.png"
    Image.fromarray(false_colour(image)).save(path)
    print(f"radiance image {image.shape} -> {path}")
    print(f"  mean radiance red {image[..., 0].mean():.4f}, NIR {image[..., 1].mean():.4f}; "
          f"mean standard error {result['standard_error'].mean():.5f}")

    scene.set_sensor(0, 32, 32, 20, 20, np.array([1, 0, 0, 10, 0, 1, 0, 10, 0, 0, 1, 30], np.float32))
    views = [(0, 0), (30, 140), (30, 320), (60, 140)]
    directions = []
    for zenith, azimuth in views:
        z, a = np.radians(zenith), np.radians(azimuth)
        directions += [np.sin(z) * np.sin(a), -np.sin(z) * np.cos(a), np.cos(z)]
    brf = q.simulate_brf_cpu(scene, np.array(directions, np.float32), 1_000_000)["brf"]
    print("BRF (mean radiance x tile area x view cosine), bands red / NIR:")
    for (zenith, azimuth), value in zip(views, brf):
        print(f"  view zenith {zenith:2d} deg, azimuth {azimuth:3d} deg: {value[0]:8.3f} {value[1]:8.3f}")
    print(f"done in {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
