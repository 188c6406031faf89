"""The whole Turbid chain on the CPU, from leaf-area samples to a thermal image.

A crown (a 4 m x 4 m x 3 m box of vegetation medium, leaf area density 1.5
m2/m3, spherical leaves) stands over a soil, sun at 30 deg zenith, in two
shortwave bands (PAR around 550 nm and near infrared around 1000 nm).

1. Domain: _build_turbid_domains_embree(scene, [{"request": description,
   "config": sampling}], relations) draws leaf-area samples inside the crown's
   closed boundary and makes the domain resident on the scene. The relations
   tell the renderers which scene instance carries the crown. Without them the
   build synthesises relations that number the parts 0, 1, 2, ... whatever the
   scene's instances are: here the crown is instance 1 (the soil is 0), so they
   are passed explicitly (synthesised ones would name the soil, and the
   thermal source build would refuse them with a ValueError saying so).
2. Radiation: _execute_turbid_radiation_field_embree runs the leaf reverse
   transport from every sample through the scene's optical medium (the owner's
   transport_medium_id and transport_instance_id) and stores, per sample, the
   sunlit probability p_sun and the shortwave absorbed by a sunlit and by a
   shaded leaf (W m-2 of leaf, both faces).
3. Static physiology: Farquhar photosynthesis and Ball-Berry conductance per
   sample and leaf class, from the radiation state, at given leaf temperatures.
4. Energy balance: leaf temperatures per sample and class, coupled through
   repeated longwave transports. Per class, at the solution:
   absorbed longwave + absorbed shortwave = emitted longwave + sensible + latent (+ ground heat).
5. Thermal source: _build_turbid_thermal_source_embree bins the temperatures
   into the domain's field and attaches Planck emission at the given
   wavelengths and emissivity; the CPU camera reads it where its rays meet the
   crown.
6. Thermal image: the same scene in thermal mode. The spectral table is
   replaced by its thermal values (soil emissivity, leaf reflectance and
   transmittance, sky radiance at the thermal wavelengths, one value per band)
   and the soil's temperature is set per triangle.

Each step returns a dictionary with the next step's token ("state_token") and
per-component statistics ("groups"); every token is checked against what is
resident, so a token of a replaced state is refused.
"""
import numpy as np

from qaro3d import qaro_gpu as q
from scene_kit import SpectralTable, box_mesh, brightness_temperature, direction, nadir_camera, planck, square_mesh

TILE = 10.0
LO, HI = (3.0, 3.0, 1.0), (7.0, 7.0, 4.0)
LAD = 1.5
BANDS = dict(wavelengths=[550.0, 1000.0], widths=[300.0, 600.0], sun=[400.0, 350.0], sky=[30.0, 15.0])  # W m-2, W m-2 sr-1
LEAF = dict(reflectance=[0.08, 0.45], back_reflectance=[0.10, 0.42], transmittance=[0.05, 0.45])
SOIL = [0.10, 0.25]
SUN = direction(30.0)
THERMAL = dict(wavelengths=[10000.0, 11000.0], leaf_emissivity=[0.97, 0.98], soil_emissivity=[0.95, 0.96],
               soil_temperature=310.0, sky_temperature=255.0)
SAMPLING = dict(quality="standard", sample_budget=400, seed=1, orientation_theta_bins=4, orientation_phi_bins=8,
                max_samples_per_leaf_cell=64)


def build_scene(scene=None):
    """Fills a scene of either class (the CPU one by default); returns it and the crown's instance."""
    scene = scene if scene is not None else q.EmbreeSceneManager()
    scene.set_num_bands(2)
    table = SpectralTable(2)
    soil_at = table.add(SOIL)
    leaf_at = table.add(LEAF["reflectance"], LEAF["back_reflectance"], LEAF["transmittance"])
    sun_at, sky_at = table.add(BANDS["sun"]), table.add(BANDS["sky"])
    scene.upload_spectral_params(table.array())
    soil = scene.add_material(0, soil_at)
    leaf = scene.add_material(13, leaf_at, [0.25, 0.25])
    scene.add_instance(scene.add_mesh(*square_mesh((0, 0), (TILE, TILE), 0.0), soil), 0.0, 0.0, 0.0)   # instance 0
    crown = scene.add_instance(scene.add_mesh(*box_mesh(LO, HI), leaf), 0.0, 0.0, 0.0)                # instance 1
    scene.set_optical_turbid_media(np.float32([LAD]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    scene.set_emitter(0, SUN, sun_at)
    scene.set_sky(sky_at)
    scene.build()
    return scene, crown


def crown_boundary():
    """The crown's closed boundary for the Turbid description: 8 corners, 12 outward triangles."""
    vertices = np.array([[x, y, z] for z in (LO[2], HI[2]) for y in (LO[1], HI[1]) for x in (LO[0], HI[0])],
                        np.float32)
    triangles = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                          [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.uint32)
    return vertices, triangles


def domain_batch(crown_instance):
    """The batch (one description with its sampling configuration) and the relations that bind it."""
    vertices, triangles = crown_boundary()
    component = dict(instance_id=1, component_id=1, medium_id=1, geometry_id=1,   # stable ids of the caller's choice
                     bounds_min=list(LO), bounds_max=list(HI), leaf_area_density=LAD, leaf_length=0.05,
                     leaf_width=0.05, leaf_angle_distribution="spherical")
    description = dict(domain_key=1, components=[component], vertices=vertices, triangles=triangles)
    volume = float(np.prod(np.subtract(HI, LO)))
    relations = dict(
        contract_revision=1, relation_revision=1,
        owners=[dict(owner_id=1, instance_id=1, component_id=1, medium_id=1, domain_key=1)],
        parts=[dict(part_id=1, owner_id=1, medium_id=1, alias_medium_id=2 ** 64 - 1, domain_key=1,
                    backend_instance_id=crown_instance, bounds_min=list(LO), bounds_max=list(HI), volume=volume,
                    vertex_offset=0, vertex_count=8, triangle_offset=0, triangle_count=12)],
        overlaps=np.zeros((0, 2), np.uint64), vertices=vertices, triangles=triangles)
    return [dict(request=description, config=SAMPLING)], relations


def build_domain(scene, crown_instance):
    return q._build_turbid_domains_embree(scene, *domain_batch(crown_instance))[0]


def radiation_request(crown_instance):
    owner = dict(instance_id=1, component_id=1, medium_id=1, transport_medium_id=0,
                 transport_instance_id=crown_instance, **LEAF)
    return dict(contract_revision=1, workflow_revision=1, wavelengths=BANDS["wavelengths"],
                band_widths=BANDS["widths"], direct_irradiance=BANDS["sun"], sky_radiance=BANDS["sky"],
                sun_direction=SUN.tolist(), rays_per_sample=16, max_depth=6, seed=3, owners=[owner])


def physiology_request(radiation_token):
    return dict(contract_revision=1, workflow_revision=2, radiation_token=radiation_token, max_iterations=50,
                tolerance=0.01, owners=[dict(vcmax25=60.0, jmax25=110.0, rd25=1.0, ball_berry_slope=9.0,
                                             ball_berry_intercept=0.01, quantum_yield=0.03, active=1, fluorescent=1,
                                             temperature_sunlit=302.0, temperature_shaded=298.0, co2=400.0,
                                             relative_humidity=0.6)])


def balance_request(source_token, crown_instance):
    return dict(contract_revision=1, workflow_revision=3, source_token=source_token, air_temperature=298.0,
                vapor_pressure=1800.0, pressure=101.325, wind=1.5, sky_lw_radiance=110.0, rays_per_sample=16,
                max_depth=4, max_iterations=30, convergence_tolerance=0.05, damping=1.0, newton_max_iterations=50,
                newton_tolerance=0.001,
                owners=[dict(transport_medium_id=0, transport_instance_id=crown_instance, active=1, emissivity=0.97,
                             sidedness=2.0, leaf_width=0.05, stomata_sides=2.0, sensible_derivative=25.0,
                             latent_coefficient=0.02, ground_heat=0.0)])


def exit_distance(points, d):
    """Distance from each point to the crown box's boundary along d."""
    lo, hi = np.array(LO), np.array(HI)
    with np.errstate(divide="ignore"):
        t = np.where(d > 0, (hi - points) / d, np.where(d < 0, (lo - points) / d, np.inf))
    return t.min(axis=1)


def thermal_image(scene, state_token, build_source, simulate):
    """Step 5: the crown's thermal source from `state_token`, the soil and sky in thermal mode, and a nadir image
    taken with `simulate(scene)`."""
    build_source(scene, state_token, np.float32(THERMAL["wavelengths"]), np.float32(THERMAL["leaf_emissivity"]),
                 1 << 22)
    thermal = SpectralTable(2)      # the same layout as the optical table, with thermal values
    thermal.add(THERMAL["soil_emissivity"])
    thermal.add([0.02, 0.02], [0.02, 0.02], [0.0, 0.0])
    thermal.add([0.0, 0.0])
    thermal.add(planck(THERMAL["wavelengths"], THERMAL["sky_temperature"]))
    scene.upload_spectral_params(thermal.array())
    scene.set_thermal_mode(True, THERMAL["wavelengths"])
    temperatures = np.zeros(scene.n_primitives(), np.float32)
    temperatures[:scene.instance_triangle_counts()[0]] = THERMAL["soil_temperature"]   # the crown's box emits nothing
    scene.set_primitive_temperatures(temperatures)
    scene.set_sensor(0, 20, 20, TILE, TILE, nadir_camera(TILE / 2, TILE / 2, 50.0))
    scene.build()
    return simulate(scene)


def crown_brightness_temperature(image, band):
    """Brightness temperatures of the pixels inside the crown's footprint (3.5 .. 6.5 m) in `band`."""
    return brightness_temperature(image[7:13, 7:13, band], THERMAL["wavelengths"][band],
                                  THERMAL["leaf_emissivity"][band])


def main():
    scene, crown = build_scene()
    life = build_domain(scene, crown)
    domain = life["domain_id"]
    print(f"domain {domain}: {life['sample_count']} leaf-area samples, {life['owner_count']} owner")

    radiation = q._execute_turbid_radiation_field_embree(scene, domain, radiation_request(crown))
    g = radiation["groups"][0]
    print(f"radiation: leaf area = {g['leaf_area']:.1f} m2  p_sun = {g['p_sun']:.3f}  absorbed sunlit = "
          f"{np.round(g['absorbed_sw_direct'], 1)}  shaded = {np.round(g['absorbed_sw_diffuse'], 1)} {radiation['units']}")

    physiology = q._execute_turbid_static_physiology_embree(scene, domain,
                                                            physiology_request(radiation["state_token"]))
    an = physiology["groups"][0]["fields"]["an"]
    print(f"physiology: an sunlit = {an['sunlit_mean']:.2f}  shaded = {an['shaded_mean']:.2f} umol m-2 s-1")

    balance = q._execute_turbid_energy_balance_embree(scene, domain,
                                                      balance_request(physiology["state_token"], crown))
    t = balance["groups"][0]["fields"]["temperature"]
    print(f"energy balance: leaf temperature sunlit = {t['sunlit_mean']:.2f} K  shaded = {t['shaded_mean']:.2f} K  "
          f"({balance['groups'][0]['converged']} of {balance['groups'][0]['support']} samples converged)")

    # Per-sample values of the state, to check the physics.
    pool = q._debug_turbid_domain_samples_embree(scene, domain)
    fields = ["temperature", "absorbed_lw_top", "absorbed_sw_direct", "emitted_longwave", "sensible_heat",
              "latent_heat"]
    samples = q._aggregate_turbid_state_embree(scene, balance["state_token"], fields, "samples",
                                               [int(i) for i in pool["sample_id"]])["samples"]
    for leaf_class in ("sunlit", "shaded"):
        gained = samples["absorbed_lw_top"][leaf_class] + samples["absorbed_sw_direct"][leaf_class]
        lost = sum(samples[k][leaf_class] for k in ("emitted_longwave", "sensible_heat", "latent_heat"))
        print(f"{leaf_class} closure: worst residual share = {np.abs(gained - lost).max() / gained.mean():.5f}")
    beer = np.exp(-0.5 * LAD * exit_distance(pool["position"].astype(np.float64), SUN.astype(np.float64)))
    print(f"sunlit probability against Beer's law: worst_difference = {np.abs(samples['p_sun'] - beer).max():.5f} "
          f"over {len(beer)} samples")
    low, high = min(samples["temperature"][c].min() for c in ("sunlit", "shaded")), \
        max(samples["temperature"][c].max() for c in ("sunlit", "shaded"))

    image = thermal_image(scene, balance["state_token"], q._build_turbid_thermal_source_embree,
                          lambda s: q.simulate_cpu(s, spp=8, max_depth=4)["payload"])
    for b, wavelength in enumerate(THERMAL["wavelengths"]):
        bt = crown_brightness_temperature(image, b)
        soil_bt = brightness_temperature(image[:3, :3, b], wavelength, THERMAL["soil_emissivity"][b])
        print(f"thermal {wavelength / 1000:.0f} um: crown brightness temperature = {bt.mean():.2f} K "
              f"(min = {bt.min():.2f}, max = {bt.max():.2f})  leaf samples from = {low:.2f} to = {high:.2f} K  "
              f"soil = {soil_bt.mean():.2f} K")


if __name__ == "__main__":
    main()
