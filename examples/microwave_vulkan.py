"""Passive and active microwave on the Vulkan backend.

A soil (sand 0.3, clay 0.2, volumetric moisture 0.25, Mironov permittivity,
smooth) under a vegetation layer (nadir optical depth 0.2, single-scattering
albedo 0.05, 300 K), at L band (1.4 GHz). In the microwave run the scene's
meshes only say where things are: material_map turns each optical material
into a microwave material (soils first, then vegetation layers, then trunks;
-1 none), and everything that depends on the frequency comes in as tables the
caller builds, here with the module's soil model:

  _evaluate_microwave_soil(f, soil, cosines)        passive rows (T_B,H, T_B,V, r_H, r_V) in K and 1
  _evaluate_microwave_soil(f, soil, cosines, True)  active rows (HH, HV, VH, VV), linear sigma0
  _evaluate_microwave_soil_reflectivity(f, ...)     smooth rows (R_H, R_V)

each over R incidence cosines j / (R - 1), j = 0 .. R - 1. A vegetation record
is (nadir optical depth, single-scattering albedo, temperature K, 5 zeros).

run_microwave_wavefront traces the caller's rays (origins and directions,
arrays (N, 4), the fourth column unused) and returns (N, 4) per ray:
passive (T_B,H, T_B,V, 0, 0) in K, active (HH, HV, VH, VV) linear sigma0
(10 log10 for dB). A ray crossing the layer at incidence cosine mu sees the
tau-omega form (gamma = exp(-tau / mu)):
    T_B = e_veg + gamma (T_B,soil + r_soil e_veg),  e_veg = (1 - omega)(1 - gamma) T_veg
and, active, the water-cloud form sigma0 = gamma^2 sigma_soil + 0.75 omega mu (1 - gamma^2) (co-pol).

A layer may instead carry a scattering table: lut_info names where its Mueller
table (A x B x C entries of 4 x 4 on (I_H, I_V, U, V), in 1/sr), its cosine
CDF (A x B) and its azimuth CDF (A x B x C) start in mueller_lut, cosine_cdf
and azimuth_cdf, then A, B, C. An active ray adds the layer's first-order
backscatter 2 pi mu omega (1 - gamma^2) times the table's entry at the
backscatter direction; for isotropic, unpolarised scattering each of the four
(I_H, I_V) entries is 0.5 / (4 pi), so HH = 0.25 mu omega (1 - gamma^2).
"""
import os

import numpy as np

import qaro3d
from qaro3d import qaro_gpu as q
from scene_kit import direction, square_mesh

FREQUENCY = 1.4e9                  # Hz
# sand, clay, moisture, roughness h, n_V, n_H, Q, surface T (K), deep T (K), permittivity model (0 Mironov), rms height (m), unused
SOIL = np.float32([0.3, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 295.0, 290.0, 0.0, 0.01, 0.0])
TAU, OMEGA, T_VEG = 0.2, 0.05, 300.0
R = 91                             # response-table rows: incidence cosines 0, 1/90, ..., 1
INCIDENCES = [0.0, 20.0, 40.0]     # deg
A, B, C = 4, 4, 8                  # scattering-table bins: incident cosine, scattered cosine, azimuth


def build_scene(context):
    shader = os.path.join(os.path.dirname(qaro3d.__file__), "shaders", "trace.spv")
    scene = q.VulkanSceneManager(context, shader)
    soil, canopy = scene.add_material(0, -1), scene.add_material(0, -1)   # optical materials 0 and 1
    scene.add_instance(scene.add_mesh(*square_mesh((-50, -50), (50, 50), 0.0), soil), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*square_mesh((-50, -50), (50, 50), 1.0), canopy), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def tables():
    cosines = np.linspace(0.0, 1.0, R).astype(np.float32)
    return dict(
        soil_count=1, vegetation_count=1, trunk_count=0, response_table_size=R,
        material_map=np.int32([0, 1]),       # optical material 0 -> soil 0, material 1 -> vegetation 0 (index S + 0)
        passive_soil_table=q._evaluate_microwave_soil(FREQUENCY, SOIL, cosines).ravel(),
        active_soil_table=q._evaluate_microwave_soil(FREQUENCY, SOIL, cosines, True).ravel(),
        smooth_soil_table=q._evaluate_microwave_soil_reflectivity(FREQUENCY, SOIL, cosines).ravel(),
        vegetation_parameters=np.float32([TAU, OMEGA, T_VEG, 0, 0, 0, 0, 0]),
        trunk_parameters=np.float32([]), trunk_response_table=np.float32([]),
        trunk_dihedral_scattering=np.float32([]), dihedral_ground_table=np.ones(2 * R, np.float32),
        lut_info=np.zeros(8, np.uint32), mueller_lut=np.float32([]), cosine_cdf=np.float32([]),
        azimuth_cdf=np.float32([]))


def isotropic_layer(kw):
    """The tables with an isotropic, unpolarised scattering table for the vegetation layer."""
    mueller = np.zeros((A, B, C, 4, 4), np.float32)
    mueller[..., :2, :2] = 0.5 / (4 * np.pi)            # per steradian; integrates to 1 over the sphere
    intensity = 0.5 * mueller[..., :2, :2].sum(axis=(3, 4))
    return dict(kw, lut_info=np.uint32([0, 0, 0, A, B, C, 0, 0]),   # offsets in the three arrays, then A, B, C
                mueller_lut=mueller.ravel(),
                cosine_cdf=np.cumsum(intensity.sum(axis=2), axis=1).ravel(),   # per a: B cumulative values
                azimuth_cdf=np.cumsum(intensity, axis=2).ravel())              # per (a, b): C cumulative values


def main():
    context = q.VulkanContext(0)
    scene = build_scene(context)
    kw = tables()
    print(f"device: {context.device_name()}")
    for incidence in INCIDENCES:
        d = -direction(incidence)
        origins = np.zeros((1, 4), np.float32)
        origins[0, :3] = -10.0 * d
        directions = np.zeros((1, 4), np.float32)
        directions[0, :3] = d
        passive = scene.run_microwave_wavefront(active_mode=False, max_depth=4, air_temperature=290.0,
                                                atmosphere_tau=0.0, origins=origins, directions=directions, **kw)[0]
        active = scene.run_microwave_wavefront(active_mode=True, max_depth=4, air_temperature=290.0,
                                               atmosphere_tau=0.0, origins=origins, directions=directions, **kw)[0]
        isotropic = scene.run_microwave_wavefront(active_mode=True, max_depth=4, air_temperature=290.0,
                                                  atmosphere_tau=0.0, origins=origins, directions=directions,
                                                  **isotropic_layer(kw))[0]
        mu = np.cos(np.radians(incidence))
        tb_h, tb_v, r_h, r_v = q._evaluate_microwave_soil(FREQUENCY, SOIL, np.float32([mu]))[0]
        sigma_soil = q._evaluate_microwave_soil(FREQUENCY, SOIL, np.float32([mu]), True)[0]
        gamma = np.exp(-TAU / mu)
        e_veg = (1 - OMEGA) * (1 - gamma) * T_VEG
        tau_omega = [e_veg + gamma * (tb + r * e_veg) for tb, r in ((tb_h, r_h), (tb_v, r_v))]
        cloud = gamma ** 2 * sigma_soil[[0, 3]] + 0.75 * OMEGA * mu * (1 - gamma ** 2)
        first_order = gamma ** 2 * sigma_soil[[0, 3]] + 0.25 * mu * OMEGA * (1 - gamma ** 2)
        print(f"incidence {incidence:.0f} deg: TB_H = {passive[0]:.2f} K  TB_V = {passive[1]:.2f} K  "
              f"tau_omega_H = {tau_omega[0]:.2f} K  tau_omega_V = {tau_omega[1]:.2f} K")
        print(f"incidence {incidence:.0f} deg: sigma0_HH = {10 * np.log10(active[0]):.3f} dB  "
              f"sigma0_VV = {10 * np.log10(active[3]):.3f} dB  water_cloud_HH = {10 * np.log10(cloud[0]):.3f} dB  "
              f"water_cloud_VV = {10 * np.log10(cloud[1]):.3f} dB")
        print(f"incidence {incidence:.0f} deg, isotropic table: table_HH = {10 * np.log10(isotropic[0]):.3f} dB  "
              f"table_VV = {10 * np.log10(isotropic[3]):.3f} dB  first_order_HH = {10 * np.log10(first_order[0]):.3f} dB"
              f"  first_order_VV = {10 * np.log10(first_order[1]):.3f} dB")


if __name__ == "__main__":
    main()
