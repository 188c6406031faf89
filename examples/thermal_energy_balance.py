"""Surface energy balance and a thermal image on the CPU.

A 20 m x 20 m soil (tessellated into 128 triangles) with a 4 m x 4 m
horizontal panel 2 m above its centre, sun at 30 deg zenith.

1. run_energy_balance_cpu: the shortwave irradiance INCIDENT on the top and
   bottom face of every triangle (W m-2); absorbed = (1 - albedo) * incident.
   An open horizontal face receives E cos(sun zenith) + pi * L_sky.
2. execute_energy_balance_process_cpu: surface properties per material,
   expanded to the triangles; the backend iterates temperatures against the
   longwave exchange between all triangles until they settle and leaves the
   final temperatures on the scene (get_primitive_temperatures). Every
   iteration repeats the same transport streams, so the loop converges to
   its tolerance in a few iterations. Per triangle:
   net radiation = absorbed shortwave + absorbed longwave - emitted longwave,
   and net radiation = sensible + latent + ground heat when the element's
   balance closes.
3. A thermal image at 10 um: set_thermal_mode(True, [10000.0]) (wavelengths in
   nanometres) turns every material's spectral-table value into its emissivity
   and every sky value into a radiance at that wavelength; the camera reads the
   scene's per-triangle temperatures. A face that sees only the sky shows
   emissivity * B(T) + (1 - emissivity) * L_sky (W m-2 sr-1 nm-1). The table
   values must equal the emissivities given to the process: the camera reads
   the table, the energy balance its request.
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, brightness_temperature, direction, nadir_camera, planck, square_mesh

WAVELENGTH = 10000.0          # nm
SUN_ZENITH = 30.0
SW_DIRECT = 800.0             # W m-2 normal to the beam
SW_DIFFUSE = 30.0             # W m-2 sr-1, uniform sky
SKY_LW = 100.0                # W m-2 sr-1, broadband longwave sky radiance
SKY_10UM = planck(WAVELENGTH, 255.0)   # a clear sky at 10 um
# Per material: soil, panel.
EMISSIVITY = [0.95, 0.90]
ALBEDO = [0.20, 0.30]
SIDEDNESS = [1.0, 2.0]         # the soil exchanges through its top only
SENSIBLE = [15.0, 20.0]        # W m-2 K-1
LATENT = [0.02, 0.0]           # W m-2 Pa-1 (times the vapour-pressure deficit at the surface temperature)
GROUND_HEAT = [30.0, 0.0]      # W m-2 into the ground


def build_scene():
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(1)
    table = SpectralTable(1)
    soil_at, panel_at, sky_at = table.add(EMISSIVITY[0]), table.add(EMISSIVITY[1]), table.add(SKY_10UM)
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)
    panel = scene.add_material(0, panel_at)
    ground = q.make_ground_plane(10.0, 10.0, soil, 2.5)       # 128 triangles of at most 2.5 m edge
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], soil))
    scene.add_instance(scene.add_mesh(*square_mesh((-2, -2), (2, 2), 2.0), panel))
    scene.set_sky(sky_at)
    scene.set_sensor(0, 40, 40, 20.0, 20.0, nadir_camera(0.0, 0.0, 50.0))
    scene.build()
    return scene


def main():
    scene = build_scene()
    n = scene.n_primitives()
    material = np.zeros(n, np.int32)
    material[scene.get_instance_primitive_offsets()[1]:] = 1      # the panel's two triangles
    sun = direction(SUN_ZENITH)

    top, bottom = q.run_energy_balance_cpu(scene, 256, 8, 0, [SW_DIRECT], [SW_DIFFUSE], 0.0,
                                           float(sun[0]), float(sun[1]), float(sun[2]), True)
    panel = material == 1
    print(f"incident shortwave, panel top = {top[panel].mean():.2f} W m-2  "
          f"open = {SW_DIRECT * sun[2] + np.pi * SW_DIFFUSE:.2f} W m-2")

    request = dict(
        primitive_material_ids=material, material_active=np.uint8([1, 1]),
        material_initial_temperature=np.float32([293.0, 293.0]), material_emissivity=np.float32(EMISSIVITY),
        material_sidedness=np.float32(SIDEDNESS), material_sensible_derivative=np.float32(SENSIBLE),
        material_latent_coefficient=np.float32(LATENT), material_ground_heat=np.float32(GROUND_HEAT),
        material_sw_albedo=np.float32(ALBEDO),
        absorbed_shortwave_top=np.zeros(0, np.float32), absorbed_shortwave_bottom=np.zeros(0, np.float32),
        precomputed_shortwave=False,            # the backend computes the shortwave from the sun and sky below
        air_temperature=293.0, vapor_pressure=1200.0, sky_lw_radiance=SKY_LW, sw_direct=SW_DIRECT,
        sw_diffuse_radiance=SW_DIFFUSE, sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]),
        n_samples=64, max_iterations=30, convergence_tolerance=0.01, damping=1.0,
        newton_max_iterations=50, newton_tolerance=1e-4)
    p = q.execute_energy_balance_process_cpu(scene, request)["payload"]
    absorbed_expected = (1 - ALBEDO[1]) * top[panel].mean()
    print(f"absorbed shortwave, panel top = {p['absorbed_shortwave_top'][panel].mean():.2f} W m-2  "
          f"one_minus_albedo_times_incident = {absorbed_expected:.2f} W m-2")
    print(f"energy balance: iterations = {p['iterations']}  converged = {int(p['converged'])}  last max temperature "
          f"change = {p['final_max_temperature_change']:.2e} K")
    for name, rows in (("soil", ~panel), ("panel", panel)):
        t = p["temperature"][rows]
        residual = p["net_radiation"] - p["sensible_heat"] - p["latent_heat"] - p["ground_heat"]
        gained = p["absorbed_shortwave"] + p["absorbed_longwave"]
        print(f"{name}: temperature = {t.mean():.2f} K (min {t.min():.2f}, max {t.max():.2f})  "
              f"net radiation = {p['net_radiation'][rows].mean():.1f}  sensible = {p['sensible_heat'][rows].mean():.1f}"
              f"  latent = {p['latent_heat'][rows].mean():.1f}  ground = {p['ground_heat'][rows].mean():.1f} W m-2")
        share = np.abs(residual[rows] / gained[rows])
        print(f"{name} closure: mean residual share = {share.mean():.2e}  worst = {share.max():.2e}  "
              "(|net - sensible - latent - ground| / absorbed)")

    scene.set_thermal_mode(True, [WAVELENGTH])
    scene.build()
    image = q.simulate_cpu(scene, spp=16, max_depth=4)["payload"][..., 0]
    # Which triangle each pixel centre sees: trace the camera's own rays.
    ys, xs = np.mgrid[0:40, 0:40]
    origins = np.stack([(xs.ravel() + 0.5) / 40 * 20 - 10, (ys.ravel() + 0.5) / 40 * 20 - 10,
                        np.full(1600, 50.0)], axis=1).astype(np.float32)
    hits = scene.trace_closest(origins, np.tile(np.float32([0, 0, -1]), (1600, 1)))
    seen = hits["global_primitive_id"].reshape(40, 40)
    on_panel = material[seen] == 1
    # Pixels whose neighbours see the panel too: no sample of theirs falls beside it.
    inner = on_panel.copy()
    inner[1:-1, 1:-1] &= on_panel[:-2, 1:-1] & on_panel[2:, 1:-1] & on_panel[1:-1, :-2] & on_panel[1:-1, 2:]
    inner[[0, -1], :] = inner[:, [0, -1]] = False
    expected = EMISSIVITY[1] * planck(WAVELENGTH, scene.get_primitive_temperatures()[seen]) + \
        (1 - EMISSIVITY[1]) * SKY_10UM
    print(f"thermal image, panel pixels: radiance = {image[inner].mean():.6e}  "
          f"expected = {expected[inner].mean():.6e} W m-2 sr-1 nm-1  worst relative difference = "
          f"{np.abs(image[inner] / expected[inner] - 1).max():.2e}")
    print(f"brightness temperature (emissivity 1): panel = {brightness_temperature(image[on_panel], WAVELENGTH).mean():.2f}"
          f" K  soil = {brightness_temperature(image[~on_panel], WAVELENGTH).mean():.2f} K")


if __name__ == "__main__":
    main()
