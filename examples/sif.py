"""Solar-induced fluorescence (SIF) on the CPU: from absorbed light to a SIF image.

A 4 m x 4 m horizontal leaf panel 1 m above a soil, sun at 30 deg zenith.

1. run_energy_balance_multiband_cpu: irradiance incident on the top and bottom
   face of every triangle in three PAR bands (450, 550, 650 nm, 100 nm wide),
   with each triangle's own reflectance and transmittance per band so light
   scatters between the leaf and the soil. Arrays (bands, triangles), W m-2 per
   band; absorbed = incident * (1 - reflectance - transmittance).
2. execute_photosynthesis_process_static_cpu: per triangle the absorbed
   spectra (W m-2 per band), leaf parameters per material, sunlit and shaded
   temperatures; returns net assimilation "an" (umol CO2 m-2 s-1), "apar"
   (umol photons m-2 s-1: the bands between 400 and 700 nm, converted with
   wavelength[nm] * 0.0083593 umol per J) and the fluorescence yield "phi_f".
   phi_f is quantum_yield / 0.03 times the model's yield, so quantum_yield
   0.03 gives the model's own yield.
3. finalize_sif_process_cpu: per triangle the yield (given per element here)
   and the absorbed spectra of the selected excitation bands.
4. Emission, the caller's model: the leaf re-emits phi_f times the absorbed PAR
   energy, spread over the SIF bands by a spectral shape (per nm), half through
   each face as a Lambertian radiance L = F / (2 pi) (W m-2 sr-1 nm-1).
   set_primitive_sif_spectra takes it band-major, (SIF bands, triangles).
5. set_sif_only_mode(True): the camera sees only the emitted SIF (no sun, no
   sky), carried through the scene's optics at the SIF bands; the scene's band
   count must equal the SIF band count. Over the panel, whose top sees nothing
   else that emits, each pixel shows the panel's top radiance.
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, direction, nadir_camera, square_mesh

PAR = dict(wavelengths=[450.0, 550.0, 650.0], sun=[150.0, 170.0, 160.0],   # sun: W m-2 per band, normal to the beam
           sky=[8.0, 6.0, 4.0],                                             # W m-2 sr-1 per band
           leaf_r=[0.06, 0.10, 0.05], leaf_t=[0.03, 0.06, 0.02], soil_r=[0.06, 0.10, 0.14])
SIF = dict(wavelengths=[685.0, 740.0], shape=[0.004, 0.006],               # emitted share per nm
           leaf_r=[0.06, 0.45], leaf_t=[0.03, 0.45], soil_r=[0.0, 0.0])
SUN_ZENITH = 30.0
UMOL_PER_J_NM = 0.0083593                                                   # umol photons per J per nm of wavelength


def build_scene():
    """The scene in the SIF bands: its spectral table serves the SIF camera only."""
    scene = q.EmbreeSceneManager()
    scene.set_num_bands(2)
    table = SpectralTable(2)
    soil_at = table.add(SIF["soil_r"])
    leaf_at = table.add(SIF["leaf_r"], SIF["leaf_r"], SIF["leaf_t"])
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)
    leaf = scene.add_material(13, leaf_at, [float(np.mean(SIF["leaf_r"])), float(np.mean(SIF["leaf_t"]))])
    scene.add_instance(scene.add_mesh(*square_mesh((-6, -6), (6, 6), 0.0), soil))
    scene.add_instance(scene.add_mesh(*square_mesh((-2, -2), (2, 2), 1.0), leaf))
    scene.set_sensor(0, 24, 24, 12.0, 12.0, nadir_camera(0.0, 0.0, 30.0))
    scene.build()
    return scene


def main():
    scene = build_scene()
    n = scene.n_primitives()
    leaf = np.zeros(n, bool)
    leaf[scene.get_instance_primitive_offsets()[1]:] = True
    bands = len(PAR["wavelengths"])
    reflectance = np.where(leaf, np.float32(PAR["leaf_r"])[:, None], np.float32(PAR["soil_r"])[:, None])
    transmittance = np.where(leaf, np.float32(PAR["leaf_t"])[:, None], 0.0).astype(np.float32)
    sun = direction(SUN_ZENITH)
    top, bottom, sunlit = q.run_energy_balance_multiband_cpu(
        scene, bands, n_samples=256, max_depth=8, sun_irradiance=np.float32(PAR["sun"]),
        sky_diffuse_radiance=np.float32(PAR["sky"]), sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]),
        sun_dir_z=float(sun[2]), sw_reflectance=reflectance, sw_back_reflectance=reflectance,
        sw_transmittance=transmittance)["payload"]
    absorptance = 1 - reflectance - transmittance
    absorbed_top, absorbed_bottom = (top * absorptance).T, (bottom * absorptance).T   # (triangles, bands), W m-2
    direct = np.float32(PAR["sun"]) * sun[2] * absorptance.T * sunlit[:, None]        # absorbed from the beam
    photons = np.float32(PAR["wavelengths"]) * UMOL_PER_J_NM
    print(f"leaf top: incident = {top[:, leaf].mean(axis=1).round(1)} W m-2 per band  sunlit fraction = "
          f"{sunlit[leaf].mean():.2f}  soil: {top[:, ~leaf].mean(axis=1).round(1)} W m-2")

    static = q.execute_photosynthesis_process_static_cpu(scene, dict(
        absorbed_top=absorbed_top, absorbed_bottom=absorbed_bottom,
        absorbed_direct=direct, wavelengths=np.float32(PAR["wavelengths"]), sunlit_fraction=sunlit,
        material_ids=np.where(leaf, 0, -1).astype(np.int32),          # -1: no leaf model (the soil)
        material_active=np.uint8([1]), material_fluorescent=np.uint8([1]),
        temperature_sunlit=np.full(n, 301.0, np.float32), temperature_shaded=np.full(n, 298.0, np.float32),
        vcmax25=np.float32([60.0]), jmax25=np.float32([120.0]), rd25=np.float32([1.0]),
        ball_berry_slope=np.float32([9.0]), ball_berry_intercept=np.float32([0.01]),
        quantum_yield=np.float32([0.03]), co2=400.0, relative_humidity=0.6, max_iterations=100,
        tolerance=1e-3))["payload"]
    expected_apar = ((absorbed_top + absorbed_bottom) * photons).sum(axis=1)
    print(f"leaf: an = {static['an'][leaf].mean():.2f} umol m-2 s-1  apar = {static['apar'][leaf].mean():.1f} "
          f"umol m-2 s-1  apar_from_spectra = {expected_apar[leaf].mean():.1f}  phi_f = {static['phi_f'][leaf].mean():.4f}")

    final = q.finalize_sif_process_cpu(scene, dict(
        absorbed_top=absorbed_top, absorbed_bottom=absorbed_bottom, material_ids=np.where(leaf, 0, -1).astype(np.int32),
        material_phi_f=np.float32([0.0]), element_phi_f=static["phi_f"],
        selected_band_indices=np.int32([0, 1, 2])))["payload"]
    emitted = final["phi_f"] * (final["absorbed_top"] + final["absorbed_bottom"]).sum(axis=1)   # W m-2 of leaf
    radiance = np.float32(SIF["shape"])[:, None] * emitted[None, :] / (2 * np.pi)             # (SIF bands, triangles)
    scene.set_primitive_sif_spectra(radiance.astype(np.float32), 2)
    scene.set_sif_only_mode(True)
    image = q.simulate_cpu(scene, spp=16, max_depth=6)["payload"]
    # Pixels are 0.5 m wide: columns and rows 8 to 15 cover the panel (-2 .. 2 m).
    over_leaf, beside = np.zeros(image.shape[:2], bool), np.ones(image.shape[:2], bool)
    over_leaf[9:15, 9:15] = True
    beside[8:16, 8:16] = False
    for b, wavelength in enumerate(SIF["wavelengths"]):
        print(f"SIF {wavelength:.0f} nm: panel = {image[over_leaf, b].mean():.6e}  "
              f"emitted_top = {radiance[b, leaf].mean():.6e} W m-2 sr-1 nm-1  black_soil = "
              f"{image[beside, b].max():.6f}")


if __name__ == "__main__":
    main()
