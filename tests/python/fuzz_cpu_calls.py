"""Seeded random calls with malformed values into every CPU entry point, run in
a child process by test_fuzz_cpu.py. Each call may raise any Python exception;
it must not end the process, hang, or return a non-finite float as a result.
Usage: python fuzz_cpu_calls.py SEED CALLS. Prints one line per NaN-as-success
("bad: ...") and "done N" at the end."""
import os
import sys

import numpy as np

from optical_scenes import Crown, make_scene, nadir_camera
from process_requests import (assembly_request, dynamic_request, energy_balance_request, physiology_request,
                              plane_scene, sif_request, static_request)
from qaro3d import qaro_gpu as q

NAN, INF = float("nan"), float("inf")
TRACE = os.environ.get("QARO_FUZZ_TRACE") == "1"  # print each call before making it
BAD_FLOATS = [NAN, INF, -INF, 1e38, -1e38, 1e19, -1e19, 2e9, 0.0, -0.0, -1.0, 1e-30, 0.5, 1.0, 3.0]
BAD_INTS = [-2**31, -1, 0, 1, 2, 3, 2**31 - 1]
SMALL_COUNTS = [-2**31, -5, -1, 0, 1, 2]


def bad_array(rng, valid):
    """`valid` with one malformed trait: a bad element, another layout, shape, dtype or size."""
    a = np.array(valid, dtype=np.float64 if np.asarray(valid).dtype.kind == "f" else np.int64)
    kind = rng.integers(7)
    if kind == 0 and a.size:
        flat = a.ravel().astype(np.float64)
        flat[rng.integers(flat.size)] = BAD_FLOATS[rng.integers(len(BAD_FLOATS))]
        return flat.reshape(a.shape)
    if kind == 1 and a.size:
        flat = a.ravel().copy()
        flat[rng.integers(flat.size)] = [2**32, -2**33, 2**40][rng.integers(3)]
        return flat.reshape(a.shape)
    if kind == 2:  # strided view
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],) if a.ndim else (2,), a.dtype)
        wide[..., ::2] = a
        return wide[..., ::2]
    if kind == 3:
        return np.asfortranarray(np.atleast_2d(a)).T if a.ndim < 2 else np.asfortranarray(a)
    if kind == 4:
        return a.ravel()[: max(a.size - 1, 0)]
    if kind == 5:
        return np.concatenate([a.ravel(), a.ravel()])
    return np.zeros((0,) + a.shape[1:], a.dtype)


OUTPUTS = [("radiance", "unknown"), (), ("scattering_order", "event_aov", "standard_error"), (1,)]


def mutate(rng, value):
    if isinstance(value, bool):
        return value
    if isinstance(value, tuple):
        return OUTPUTS[rng.integers(len(OUTPUTS))]
    if isinstance(value, float):
        return BAD_FLOATS[rng.integers(len(BAD_FLOATS))]
    if isinstance(value, int):
        return BAD_INTS[rng.integers(len(BAD_INTS))]
    return bad_array(rng, value)


def scene():
    s = make_scene(q, ground=0.3, sky=0.2, crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.4,
                                                         transmittance=0.3)])
    nadir_camera(s, 10.0, width=6, height=6)
    return s


def leaf_args():
    n = 2
    return dict(positions=np.full((n, 3), 4.0, np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                medium_ids=np.zeros(n, np.int32), instance_ids=np.ones(n, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=2, max_depth=2,
                sun_irradiance=np.float32([1]), sky_diffuse_radiance=np.float32([1]),
                medium_reflectance=np.float32([[0.3]]), medium_back_reflectance=np.float32([[0.3]]),
                medium_transmittance=np.float32([[0.2]]), instance_lw_radiance=np.zeros(2, np.float32),
                instance_emissivity=np.zeros(2, np.float32), sun_dir_x=0.2, sun_dir_y=0.0, sun_dir_z=1.0)


# Entry: (function(scene, **kwargs), valid keyword arguments, keywords that are work counts).
ENTRIES = {
    "trace_closest": (lambda s, **k: s.trace_closest(**k),
                      dict(origins=np.float32([[5, 5, 10]]), directions=np.float32([[0, 0, -1]]), t_min=1e-4,
                           t_max=1e30), ()),
    "simulate_cpu": (lambda s, **k: q.simulate_cpu(s, **k), dict(spp=1, max_depth=3, max_output_order=1,
                                                                 outputs=("radiance", "scattering_order")),
                     ("spp",)),
    "simulate_brf_cpu": (lambda s, **k: q.simulate_brf_cpu(s, **k),
                         dict(directions=np.float32([0.2, 0, 1]), num_photons=2000, max_depth=2), ("num_photons",)),
    "simulate_forward_cpu": (lambda s, **k: q.simulate_forward_cpu(s, **k),
                             dict(nx=2, ny=2, layer_heights=np.float32([-1, 1, 4]), num_photons=500, num_bands=1,
                                  brf_directions=np.float32([0.3, 0, 1]), num_brf_dirs=1, prob_sun=0.7,
                                  max_depth=4, terrain_instance_id=0), ("num_photons",)),
    "simulate_flux_cpu": (lambda s, **k: q.simulate_flux_cpu(s, **k),
                          dict(nx=2, ny=2, num_photons=500, num_bands=1, prob_sun=0.6, max_depth=4),
                          ("num_photons",)),
    "simulate_lidar_cpu": (lambda s, **k: q.simulate_lidar_cpu(s, **k),
                           dict(pulse_origins=np.float32([5, 5, 10]), pulse_directions=np.float32([0, 0, -1]),
                                num_pulses=1, beam_half_angle_rad=0.001, beam_samples_per_dim=2, pulse_energy=1.0,
                                sensor_area=0.1, range_resolution=0.5, min_range=0.0, max_range=20.0,
                                num_wavelengths=1, pulse_fwhm_ns=4.0, peak_threshold=1e-8,
                                max_returns_per_pulse=3, direct_mode=False), ("num_pulses",)),
    "run_energy_balance_cpu": (lambda s, **k: q.run_energy_balance_cpu(s, **k),
                               dict(n_samples=2, max_depth=2, sun_irradiance=np.float32([100]),
                                    sky_diffuse_radiance=np.float32([10]), sun_dir_x=0.1, sun_dir_y=0.0,
                                    sun_dir_z=1.0), ("n_samples",)),
    "run_energy_balance_multiband_cpu": (lambda s, **k: q.run_energy_balance_multiband_cpu(s, **k),
                                         dict(n_bands=1, n_samples=2, max_depth=2,
                                              sun_irradiance=np.float32([100]),
                                              sky_diffuse_radiance=np.float32([10]), sun_dir_x=0.1, sun_dir_y=0.0,
                                              sun_dir_z=1.0), ("n_samples",)),
    "run_turbid_leaf_rrt_cpu": (lambda s, **k: q.run_turbid_leaf_rrt_cpu(s, **k), leaf_args(), ("rays_per_sample",)),
    "sample_combined_free_path": (lambda s, **k: s.sample_combined_free_path(**k),
                                  dict(active_medium_ids=np.int32([0]), direction=np.float32([0, 0, 1]),
                                       distance_sample=0.5, selection_sample=0.5), ()),
    "conditional_hotspot_transmittance": (lambda s, **k: s.conditional_hotspot_transmittance(**k),
                                          dict(medium_id=0, optical_depth=1.0, initial_medium_distance=0.5,
                                               observation_distance=0.5, source_direction=np.float32([0, 0, 1]),
                                               observation_direction=np.float32([0.1, 0, 1])), ()),
    "make_sphere": (lambda s, **k: q.make_sphere(**k), dict(radius=1.0, center=np.float32([0, 0, 0]),
                                                           subdivisions=1), ()),
    "make_cylinder": (lambda s, **k: q.make_cylinder(**k), dict(radius=1.0, height=2.0, segments=4), ()),
    "make_ground_plane": (lambda s, **k: q.make_ground_plane(**k), dict(half_w=1.0, half_h=1.0,
                                                                       max_tri_edge=1.0), ()),
}

# Setters: they change the scene when they accept, so each runs on a fresh scene
# that is then rebuilt and rendered.
SETTERS = {
    "set_emitter": (lambda s, **k: s.set_emitter(**k), dict(type=0, direction=np.float32([0, 0, 1]),
                                                            spectral_offset=1)),
    "update_emitter_direction": (lambda s, **k: s.update_emitter_direction(**k),
                                 dict(direction=np.float32([0.1, 0, 1]))),
    "set_sensor": (lambda s, **k: s.set_sensor(**k),
                   dict(type=0, width=4, height=4, ortho_w=10.0, ortho_h=10.0,
                        cam_xform=np.float32([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 50]), fov=60.0)),
    "set_repetitive": (lambda s, **k: s.set_repetitive(**k), dict(num_repetitions=2, scene_x_size=10.0,
                                                                  scene_y_size=10.0)),
    "set_measurement_plane": (lambda s, **k: s.set_measurement_plane(**k), dict(height=3.0)),
    "set_hw_sky": (lambda s, **k: s.set_hw_sky(**k), dict(spectral_offset=2, sun_x=0.0, sun_y=0.0, sun_z=1.0)),
    "add_instance": (lambda s, **k: s.add_instance(**k), dict(mesh_id=0, x=1.0, y=0.0, z=0.0, scale=1.0)),
    "add_instance_xform": (lambda s, **k: s.add_instance_xform(**k),
                           dict(mesh_id=0, xform=np.float32([1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0]))),
    "add_instances_xform": (lambda s, **k: s.add_instances_xform(**k),
                            dict(mesh_id=0, xforms=np.float32([[1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0]]))),
    "update_instance_transform": (lambda s, **k: s.update_instance_transform(**k),
                                  dict(id=0, xform=np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]))),
    "add_mesh": (lambda s, **k: s.add_instance(s.add_mesh(**k)),
                 dict(vertices=np.float32([[0, 0, 1], [1, 0, 1], [0, 1, 1]]), normals=np.zeros((0, 3), np.float32),
                      indices=np.int32([[0, 1, 2]]), material_id=0)),
    "add_material": (lambda s, **k: s.add_material(**k), dict(type=0, offset=0)),
    "upload_spectral_params": (lambda s, **k: s.upload_spectral_params(**k),
                               dict(values=np.float32([0.3, 0.4, 0.3, 0.3, 1.0, 0.2]))),
    "set_optical_turbid_media": (lambda s, **k: s.set_optical_turbid_media(**k),
                                 dict(leaf_area_density=np.float32([1.0]), leaf_angle_types=np.int32([0]),
                                      orientations=np.int32([1]), leaf_characteristic_lengths=np.float32([0.1]),
                                      material_medium_ids=np.int32([-1, 0]))),
}


# Request-dictionary processes: (function(scene, request), valid request factory)
# on a two-triangle plane; one key of the request is malformed per call.
PROCESSES = {
    "solve_physiology_cpu": (q.solve_physiology_cpu, lambda: physiology_request(n=2, dynamic=True)),
    "execute_photosynthesis_process_static_cpu": (q.execute_photosynthesis_process_static_cpu, static_request),
    "execute_photosynthesis_process_dynamic_cpu": (q.execute_photosynthesis_process_dynamic_cpu, dynamic_request),
    "execute_energy_balance_process_cpu": (q.execute_energy_balance_process_cpu, energy_balance_request),
    "finalize_sif_process_cpu": (q.finalize_sif_process_cpu, sif_request),
    "assemble_sif_source_cpu": (q.assemble_sif_source_cpu, assembly_request),
}


def finite_results(value, path="result"):
    """Paths of float values in a result that are not finite."""
    bad = []
    if isinstance(value, dict) and "hit" in value:
        # trace_closest: a miss reports the interval's end, which may be +infinity.
        value = {k: (v[value["hit"]] if k == "t" else v) for k, v in value.items()}
    if isinstance(value, dict):
        for k, v in value.items():
            bad += finite_results(v, f"{path}[{k!r}]")
    elif isinstance(value, (tuple, list)):
        for i, v in enumerate(value):
            bad += finite_results(v, f"{path}[{i}]")
    elif isinstance(value, np.ndarray) and value.dtype.kind == "f":
        if not np.isfinite(value).all():
            bad.append(path)
    elif isinstance(value, float) and not np.isfinite(value):
        bad.append(path)
    return bad


# Work counts: huge values are valid requests for long runs (stopped with Ctrl-C),
# so they are fuzzed with small and negative values only.
WORK_COUNTS = {"max_depth", "num_repetitions", "beam_samples_per_dim", "max_returns_per_pulse"}


def malformed(rng, valid, counts):
    counts = set(counts) | WORK_COUNTS
    kwargs = dict(valid)
    for key in rng.choice(list(kwargs), size=min(len(kwargs), 1 + rng.integers(2)), replace=False):
        value = kwargs[key]
        kwargs[key] = SMALL_COUNTS[rng.integers(len(SMALL_COUNTS))] if key in counts else mutate(rng, value)
    return kwargs


def call(name, fn, s, kwargs):
    """Makes the call; whether it was accepted."""
    if TRACE:
        print(f"call: {name} {kwargs!r}", flush=True)
    try:
        result = fn(s, **kwargs)
    except Exception:
        return False
    for path in finite_results(result):
        print(f"bad: {name} returned a non-finite value at {path} for {kwargs!r}", flush=True)
    return True


def main(seed, calls):
    rng = np.random.default_rng(seed)
    shared = scene()
    plane = plane_scene(q)
    names = list(ENTRIES) + list(SETTERS) + list(PROCESSES)
    for _ in range(calls):
        name = names[rng.integers(len(names))]
        if name in ENTRIES:
            fn, valid, counts = ENTRIES[name]
            call(name, fn, shared, malformed(rng, valid, counts))
            continue
        if name in PROCESSES:
            fn, request = PROCESSES[name]
            request = request()
            counts = {"max_iterations", "n_samples", "max_depth"}
            call(name, lambda s, **k: fn(s, k), plane, malformed(rng, request, counts))
            continue
        fn, valid = SETTERS[name]
        s = scene()
        call(name, fn, s, malformed(rng, valid, ()))
        try:
            s.build()
        except Exception:
            continue
        for run in ("simulate_cpu", "simulate_forward_cpu", "simulate_lidar_cpu", "run_energy_balance_cpu"):
            fn, valid, _ = ENTRIES[run]
            call(f"{run} after {name}", fn, s, dict(valid))
    print("done", calls, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
