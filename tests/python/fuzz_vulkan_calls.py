"""Seeded random calls with malformed values into the Vulkan entry points (the
scene's runs and setters and the six process functions), run in a child
process by test_fuzz_vulkan_turbid.py like fuzz_cpu_calls.py: a call may raise
any Python exception; it must not end the process, hang, or return a
non-finite float as a result, and a refused setter leaves a scene that builds
and renders as before. Usage: python fuzz_vulkan_calls.py SEED CALLS."""
import sys

import numpy as np

from cross_backend_scenes import Crown, SceneDescription, vulkan_scene
from fuzz_cpu_calls import call, leaf_args, malformed
from process_requests import (assembly_request, dynamic_request, energy_balance_request, physiology_request,
                              sif_request, static_request)
from qaro3d import qaro_gpu as q
from vulkan_scenes import vulkan_plane_scene
from vulkan_support import TRACE_SHADER

DESCRIPTION = SceneDescription(sky=0.2, repetitions=2, image=4,
                               crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.4, transmittance=0.3)])


# Entry: (function(scene, **kwargs), valid keyword arguments, keywords that are work counts).
ENTRIES = {
    "trace_closest": (lambda s, **k: s.trace_closest(**k),
                      dict(origins=np.float32([[5, 5, 10]]), directions=np.float32([[0, 0, -1]]), t_min=1e-4,
                           t_max=1e30), ()),
    "simulate_backward": (lambda s, **k: s.simulate_backward(**k),
                          dict(spp=1, max_depth=3, outputs=("radiance", "scattering_order"), max_output_order=1),
                          ("spp",)),
    "simulate_flux": (lambda s, **k: s.simulate_flux(**k),
                      dict(nx=2, ny=2, num_photons=300, num_bands=1, prob_sun=0.6, max_bounces=2, max_depth=4,
                           rr_depth=3, decompose=True), ("num_photons",)),
    "simulate_forward_radiation": (lambda s, **k: s.simulate_forward_radiation(**k),
                                   dict(nx=2, ny=2, layer_heights=np.float32([-1, 1, 4]), num_photons=300,
                                        num_bands=1, per_leaf=True, prob_sun=0.7, max_depth=4, rr_depth=3,
                                        terrain_instance_id=0, decompose=True), ("num_photons",)),
    "simulate_brf": (lambda s, **k: s.simulate_brf(**k),
                     dict(directions=np.float32([0.2, 0, 1]), num_photons=1000, max_depth=2), ("num_photons",)),
    "simulate_lidar": (lambda s, **k: s.simulate_lidar(**k),
                       dict(pulse_origins=np.float32([5, 5, 10]), pulse_directions=np.float32([0, 0, -1]),
                            num_pulses=1, beam_half_angle_rad=0.001, beam_samples_per_dim=2, pulse_energy=1.0,
                            sensor_area=0.1, range_resolution=0.5, min_range=0.0, max_range=20.0,
                            num_wavelengths=1, pulse_fwhm_ns=4.0, peak_threshold=1e-8, max_returns_per_pulse=3,
                            direct_mode=False), ("num_pulses",)),
    "run_energy_balance_gpu": (lambda s, **k: s.run_energy_balance_gpu(**k),
                               dict(band_type=0, n_samples=2, sun_irradiance=100.0, sky_diffuse_radiance=10.0,
                                    sky_lw_radiance=300.0, sun_dir_x=0.1, sun_dir_y=0.0, sun_dir_z=1.0,
                                    two_sided=True, sw_albedos=np.full(14, 0.2, np.float32)), ("n_samples",)),
    "run_energy_balance_multiband_gpu": (lambda s, **k: s.run_energy_balance_multiband_gpu(**k),
                                         dict(n_bands=1, n_samples=2, sun_irradiance=np.float32([100]),
                                              sky_diffuse_radiance=np.float32([10]), sun_dir_x=0.1, sun_dir_y=0.0,
                                              sun_dir_z=1.0, two_sided=True, max_depth=2,
                                              sw_reflectance=np.full(14, 0.3, np.float32),
                                              sw_back_reflectance=np.full(14, 0.3, np.float32),
                                              sw_transmittance=np.full(14, 0.2, np.float32)), ("n_samples",)),
    "run_turbid_leaf_rrt_gpu": (lambda s, **k: s.run_turbid_leaf_rrt_gpu(**k), leaf_args(), ("rays_per_sample",)),
}

def microwave_args():
    cosines = np.linspace(0.0, 1.0, 5).astype(np.float32)
    soil = np.float32([0.3, 0.2, 0.25, 0.0, 0.0, 0.0, 0.0, 295.0, 290.0, 0, 0.01, 0.0])
    origins = np.float32([[5, 5, 10, 0], [4, 6, 10, 0]])
    return dict(active_mode=False, max_depth=3, air_temperature=290.0, atmosphere_tau=0.1, soil_count=1,
                vegetation_count=0, trunk_count=0, response_table_size=5, origins=origins,
                directions=np.tile(np.float32([0, 0, -1, 0]), (2, 1)), material_map=np.int32([0, -1, -1, -1]),
                passive_soil_table=q._evaluate_microwave_soil(1.4e9, soil, cosines).ravel(),
                active_soil_table=q._evaluate_microwave_soil(1.4e9, soil, cosines, True).ravel(),
                smooth_soil_table=q._evaluate_microwave_soil_reflectivity(1.4e9, soil, cosines).ravel(),
                vegetation_parameters=np.float32([]), trunk_parameters=np.float32([]),
                trunk_response_table=np.float32([]), trunk_dihedral_scattering=np.float32([]),
                dihedral_ground_table=np.ones(10, np.float32), lut_info=np.zeros(0, np.uint32),
                mueller_lut=np.float32([]), cosine_cdf=np.float32([]), azimuth_cdf=np.float32([]))


ENTRIES["run_microwave_wavefront"] = (lambda s, **k: s.run_microwave_wavefront(**k), microwave_args(), ())

# Setters change the scene when they accept, so each runs on a fresh scene that
# is then rebuilt and rendered.
SETTERS = {
    "set_emitter": (lambda s, **k: s.set_emitter(**k), dict(type=0, direction=np.float32([0, 0, 1]),
                                                            spectral_offset=8)),
    "set_sensor": (lambda s, **k: s.set_sensor(**k),
                   dict(type=0, width=4, height=4, ortho_w=10.0, ortho_h=10.0,
                        camera_transform=np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 50, 0, 0, 0, 1]), fov=60.0)),
    "set_repetitive": (lambda s, **k: s.set_repetitive(**k), dict(count=2, scene_x_size=10.0, scene_y_size=10.0)),
    "set_measurement_plane": (lambda s, **k: s.set_measurement_plane(**k), dict(height=3.0)),
    "add_instance_xform": (lambda s, **k: s.add_instance_xform(**k),
                           dict(mesh_id=0, transform=np.float32([1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0]))),
    "update_instance_transform": (lambda s, **k: s.update_instance_transform(**k),
                                  dict(instance_id=1, transform=np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]))),
    "add_material": (lambda s, **k: s.add_material(**k), dict(type=13, offset=2, scalar_params=[0.4, 0.4, 300.0])),
    "upload_spectral_params": (lambda s, **k: s.upload_spectral_params(**k),
                               dict(parameters=np.float32([0.3, 0.2, 0.45, 0.45, 0.4, 0.4, 0.4, 0.3, 1.0, 0.2]))),
    "set_primitive_temperatures": (lambda s, **k: s.set_primitive_temperatures(**k),
                                   dict(temperatures=np.full(14, 300.0, np.float32))),
    "set_primitive_emissivities": (lambda s, **k: s.set_primitive_emissivities(**k),
                                   dict(emissivities=np.full(14, 0.97, np.float32))),
    "set_optical_turbid_media": (lambda s, **k: s.set_optical_turbid_media(**k),
                                 dict(leaf_area_density=np.float32([1.0]), leaf_angle_types=np.int32([0]),
                                      orientations=np.int32([1]), leaf_characteristic_lengths=np.float32([0.1]),
                                      material_medium_ids=np.int32([-1, -1, -1, 0]))),
}

PROCESSES = {
    "solve_physiology_vulkan": (q.solve_physiology_vulkan, lambda: physiology_request(n=2, dynamic=True)),
    "execute_photosynthesis_process_static_vulkan": (q.execute_photosynthesis_process_static_vulkan,
                                                     static_request),
    "execute_photosynthesis_process_dynamic_vulkan": (q.execute_photosynthesis_process_dynamic_vulkan,
                                                      dynamic_request),
    "execute_energy_balance_process_vulkan": (q.execute_energy_balance_process_vulkan, energy_balance_request),
    "finalize_sif_process_vulkan": (q.finalize_sif_process_vulkan, sif_request),
    "assemble_sif_source_vulkan": (q.assemble_sif_source_vulkan, assembly_request),
}


def render(s):
    """What a refused setter must leave unchanged: a small image (one sample per pixel, seeded)."""
    return s.simulate_backward(1, 3)["payload"]


def main(seed, calls):
    rng = np.random.default_rng(seed)
    context = q.VulkanContext(0)
    shared = vulkan_scene(q, context, TRACE_SHADER, DESCRIPTION)
    plane = vulkan_plane_scene(q, context)
    reference = render(vulkan_scene(q, context, TRACE_SHADER, DESCRIPTION))
    for _ in range(calls):
        # Half the calls go to the runs; setters, which need a fresh scene and
        # its pipelines each time, get a quarter.
        family = [ENTRIES, ENTRIES, PROCESSES, SETTERS][rng.integers(4)]
        name = list(family)[rng.integers(len(family))]
        if family is ENTRIES:
            fn, valid, counts = ENTRIES[name]
            call(name, fn, shared, malformed(rng, valid, counts))
            continue
        if family is PROCESSES:
            fn, request = PROCESSES[name]
            counts = {"max_iterations", "n_samples", "max_depth", "newton_max_iterations",
                      "physiology_max_iterations"}
            call(name, lambda s, **k: fn(s, k), plane, malformed(rng, request(), counts))
            continue
        fn, valid = SETTERS[name]
        s = vulkan_scene(q, context, TRACE_SHADER, DESCRIPTION)
        kwargs = malformed(rng, valid, ())
        accepted = call(name, fn, s, kwargs)
        try:
            s.build()
        except Exception:
            if not accepted:
                print(f"bad: the scene no longer builds after a refused {name} {kwargs!r}", flush=True)
            continue
        if not accepted and not np.array_equal(render(s), reference):
            print(f"bad: a refused {name} changed the scene {kwargs!r}", flush=True)
        fn, valid, _ = ENTRIES["simulate_backward"]
        call(f"simulate_backward after {name}", fn, s, dict(valid))
    print("done", calls, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
