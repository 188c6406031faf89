"""The same scene on the CPU and on Vulkan, side by side.

One function fills either scene class (EmbreeSceneManager or
VulkanSceneManager): a soil, a box-shaped tree trunk and a crown of vegetation
medium on a periodic 10 m tile, sun and sky, two bands. Vulkan meshes need one
normal per vertex (the CPU also accepts none), and Vulkan runs take no scene
argument: they are methods of the scene.

  camera:   simulate_cpu(scene, ...)                 vs scene.simulate_backward(...)
  forward:  simulate_forward_cpu(scene, ...)         vs scene.simulate_forward_radiation(...)
  lidar:    simulate_lidar_cpu(scene, ...)           vs scene.simulate_lidar(...)

Both backends estimate the same quantities with their own random numbers: they
agree within their Monte Carlo errors (z = difference / combined standard
error), not number for number. The camera's standard error comes with the run.
A photon run has no seed: photon i always follows the same path, so a second
run with the same count repeats the first. Independent batches come from runs
of M, 2M, ..., KM photons: batch k = k * run(kM) - (k - 1) * run((k - 1) M)
holds exactly photons (k - 1) M .. kM - 1 (every tally is a sum over photons
times area / photons).
"""
import os

import numpy as np

import qaro3d
from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, box_mesh, direction, nadir_camera, square_mesh

TILE = 10.0
BANDS = 2
CROWN = ((2.0, 2.0, 1.5), (8.0, 8.0, 4.5))
TRUNK = ((4.7, 4.7, 0.0), (5.3, 5.3, 1.5))


def populate(scene):
    """Fills either scene class; returns the instance id of the soil."""
    scene.set_num_bands(BANDS)
    table = SpectralTable(BANDS)
    soil_at, bark_at = table.add([0.12, 0.25]), table.add([0.15, 0.35])
    leaf_at = table.add([0.05, 0.45], [0.06, 0.42], [0.03, 0.42])
    sun_at, sky_at = table.add([1.5, 1.0]), table.add([0.04, 0.015])
    scene.upload_spectral_params(table.array())
    soil, bark = scene.add_material(0, soil_at), scene.add_material(0, bark_at)
    leaf = scene.add_material(13, leaf_at, [0.25, 0.22])
    soil_instance = scene.add_instance(scene.add_mesh(*square_mesh((0, 0), (TILE, TILE), 0.0), soil), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*box_mesh(*TRUNK), bark), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*box_mesh(*CROWN), leaf), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media(np.float32([0.8]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, 0]))
    scene.set_emitter(0, direction(35.0, 30.0), sun_at)
    scene.set_sky(sky_at)
    scene.set_repetitive(10, TILE, TILE)
    scene.set_measurement_plane(CROWN[1][2])
    scene.set_sensor(0, 16, 16, TILE, TILE, nadir_camera(TILE / 2, TILE / 2, 30.0))
    scene.build()
    return soil_instance


def z_score(a, se_a, b, se_b):
    return (a - b) / np.sqrt(se_a ** 2 + se_b ** 2)


def batches(run, photons, count):
    """The tallies of `count` independent batches of `photons` photons, one row
    each; run(n) returns the tallies of an n-photon run as one array."""
    previous, rows = 0.0, []
    for k in range(1, count + 1):
        current = run(k * photons)
        rows.append(k * current - (k - 1) * previous)
        previous = current
    return np.array(rows)


def mean_and_error(values):
    return values.mean(axis=0), values.std(axis=0, ddof=1) / np.sqrt(len(values))


def main():
    context = q.VulkanContext(0)
    cpu = q.EmbreeSceneManager()
    vulkan = q.VulkanSceneManager(context, os.path.join(os.path.dirname(qaro3d.__file__), "shaders", "trace.spv"))
    terrain = populate(cpu)
    populate(vulkan)
    print(f"devices: CPU (Embree) and {context.device_name()}")

    camera = [q.simulate_cpu(cpu, spp=64, max_depth=8, outputs=["standard_error"]),
              vulkan.simulate_backward(spp=64, max_depth=8, outputs=["standard_error"])]
    pixels = 16 * 16
    means = [r["payload"].mean(axis=(0, 1)) for r in camera]
    errors = [np.sqrt((r["standard_error"] ** 2).sum(axis=(0, 1))) / pixels for r in camera]
    for b in range(BANDS):
        print(f"camera band {b}: cpu = {means[0][b]:.5f}  vulkan = {means[1][b]:.5f} W m-2 sr-1 nm-1  "
              f"z = {z_score(means[0][b], errors[0][b], means[1][b], errors[1][b]):+.2f}")

    heights = np.float32([-1.0, 1.0, 6.0])
    forward = []

    def absorbed_and_incident(result):
        forward.append(result)
        return np.concatenate([result["grid"].sum(axis=(0, 1, 2)), result["incident"]])

    shares = []
    for run in (lambda n: q.simulate_forward_cpu(cpu, nx=2, ny=2, layer_heights=heights, num_photons=n,
                                                 num_bands=BANDS, terrain_instance_id=terrain, prob_sun=0.8),
                lambda n: vulkan.simulate_forward_radiation(2, 2, heights, n, BANDS, prob_sun=0.8,
                                                            terrain_instance_id=terrain)):
        rows = batches(lambda n: absorbed_and_incident(run(n)), 2000, 6)
        shares.append(mean_and_error(rows[:, :BANDS] / rows[:, BANDS:]))   # absorbed share of each batch
    cpu_share, vulkan_share = shares
    for b in range(BANDS):
        print(f"forward band {b}: absorbed by vegetation and bark, cpu = {cpu_share[0][b]:.4f}  "
              f"vulkan = {vulkan_share[0][b]:.4f} of the incident  "
              f"z = {z_score(cpu_share[0][b], cpu_share[1][b], vulkan_share[0][b], vulkan_share[1][b]):+.2f}")

    origins = np.array([[x, 5.0, 20.0] for x in np.linspace(1.0, 9.0, 9)], np.float32).ravel()
    down = np.tile(np.float32([0, 0, -1]), 9)
    lidar = [q.simulate_lidar_cpu(cpu, origins, down, 9, max_range=30.0, beam_samples_per_dim=2),
             vulkan.simulate_lidar(origins, down, 9, max_range=30.0, beam_samples_per_dim=2)]
    energy = [r["waveform"].sum() for r in lidar]
    print(f"lidar: waveform energy cpu = {energy[0]:.5e}  vulkan = {energy[1]:.5e}  "
          f"relative difference = {energy[1] / energy[0] - 1:+.2e}")
    print("executors: " + ", ".join(r["_execution"]["executor"] for r in camera + forward[5::6] + lidar))


if __name__ == "__main__":
    main()
