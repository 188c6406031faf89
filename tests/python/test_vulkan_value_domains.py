"""Physical value domains, checked alike by the CPU and the Vulkan backend: the
same argument out of its domain gives the same ValueError on both; spectral
tables are checked per material when a run starts (not at upload); a result
that came out non-finite from inputs inside their domains raises instead of
being returned."""
import re

import numpy as np
import pytest

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from process_requests import physiology_request, plane_scene, static_request
from vulkan_scenes import vulkan_plane_scene
from vulkan_support import TRACE_SHADER, VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

NAN, INF = float("nan"), float("inf")


@pytest.fixture(scope="module")
def planes(q, vk_context):
    """A two-triangle plane on each backend."""
    return plane_scene(q), vulkan_plane_scene(q, vk_context)


def energy_balance(q, s, sun=100.0, sky=10.0, sky_lw=300.0, sun_dir=(0.1, 0.0, 1.0), albedos=None):
    """The single-band run of either backend with the same arguments."""
    if isinstance(s, q.EmbreeSceneManager):
        return q.run_energy_balance_cpu(s, n_samples=2, sun_irradiance=np.float32([sun]),
                                        sky_diffuse_radiance=np.float32([sky]), sky_lw_radiance=sky_lw,
                                        sun_dir_x=sun_dir[0], sun_dir_y=sun_dir[1], sun_dir_z=sun_dir[2],
                                        sw_albedos=albedos)
    return s.run_energy_balance_gpu(0, 2, sun, sky, sky_lw, *sun_dir, True,
                                    np.zeros(0, np.float32) if albedos is None else albedos)


def multiband(q, s, **kw):
    args = dict(sun_irradiance=np.float32([100, 50]), sky_diffuse_radiance=np.float32([10, 5]), sun_dir_x=0.1,
                sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)
    args.update(kw)
    if isinstance(s, q.EmbreeSceneManager):
        return q.run_energy_balance_multiband_cpu(s, 2, n_samples=2, **args)
    return s.run_energy_balance_multiband_gpu(2, 2, **args)


def optics(value=0.2):
    return np.full(4, value, np.float32)  # two bands x two primitives


ENERGY_BALANCE = [
    (lambda q, s: energy_balance(q, s, sun_dir=(1e300, 0.0, 1.0)), "sun direction must be a direction"),
    (lambda q, s: energy_balance(q, s, sun_dir=(1e38, 0.0, 1.0)), "sun direction must be a direction"),
    (lambda q, s: energy_balance(q, s, albedos=np.float32([0.2, INF])), r"sw_albedos must hold values within \[0, 1\]"),
    (lambda q, s: energy_balance(q, s, albedos=np.float32([0.2, 1.5])), r"sw_albedos must hold values within \[0, 1\]"),
    (lambda q, s: energy_balance(q, s, sun=1e20), r"sun_irradiance must .*within \[0, 1e12\]"),
    (lambda q, s: energy_balance(q, s, sky=-1.0), r"sky_diffuse_radiance must .*within \[0, 1e12\]"),
    (lambda q, s: energy_balance(q, s, sky_lw=INF), r"sky_lw_radiance must be finite and within \[0, 1e12\]"),
    (lambda q, s: multiband(q, s, sw_reflectance=optics(), sw_transmittance=optics(),
                            sw_back_reflectance=np.float32([0.2, 0.2, -INF, 0.2])),
     r"sw_back_reflectance must hold values within \[0, 1\] \(element 2 is -inf\)"),
    (lambda q, s: multiband(q, s, sky_diffuse_radiance=np.float32([10, INF])),
     r"sky_diffuse_radiance must hold finite values within \[0, 1e12\] \(element 1 is inf\)"),
    (lambda q, s: multiband(q, s, sky_directional_table=np.full((2, 16, 32), 1e13, np.float32)),
     r"sky_directional_table must hold finite values within \[0, 1e12\]"),
]


@pytest.mark.parametrize("call, message", ENERGY_BALANCE)
def test_energy_balance_values_are_checked_alike(q, planes, call, message):
    for s in planes:
        with pytest.raises(ValueError, match=f"^{message}"):
            call(q, s)


def test_energy_balance_domain_edges_run_on_both(q, planes):
    for s in planes:
        top, _ = energy_balance(q, s, sun=1e12, sky=0.0, sky_lw=1e12, albedos=np.float32([0.0, 1.0]))
        assert np.isfinite(top).all() and top.max() > 0


def leaf_args(**changes):
    n = 2
    args = dict(positions=np.full((n, 3), 0.5, np.float32), normals=np.tile(np.float32([0, 0, 1]), (n, 1)),
                medium_ids=np.full(n, -1, np.int32), instance_ids=np.full(n, -1, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=2,
                sun_irradiance=np.float32([100]), sky_diffuse_radiance=np.float32([10]),
                medium_reflectance=np.zeros((0, 1), np.float32), medium_back_reflectance=np.zeros((0, 1), np.float32),
                medium_transmittance=np.zeros((0, 1), np.float32), instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32))
    args.update(changes)
    return args


@pytest.mark.parametrize("changes, message", [
    (dict(sky_diffuse_radiance=np.float32([-INF])), r"sky_diffuse_radiance must hold finite values within \[0, 1e12\]"),
    (dict(sun_irradiance=np.float32([1e13])), r"sun_irradiance must hold finite values within \[0, 1e12\]"),
    (dict(sun_dir_x=1e38), "sun direction must be a direction"),
    (dict(thermal_mode=True, instance_lw_radiance=np.float32([INF]), instance_emissivity=np.float32([0.9])),
     r"instance_lw_radiance must hold finite values within \[0, 1e12\]"),
])
def test_turbid_leaf_rrt_values_are_checked_alike(q, planes, changes, message):
    cpu, gpu = planes
    with pytest.raises(ValueError, match=f"^{message}"):
        q.run_turbid_leaf_rrt_cpu(cpu, **leaf_args(**changes))
    with pytest.raises(ValueError, match=f"^{message}"):
        gpu.run_turbid_leaf_rrt_gpu(**leaf_args(**changes))


def test_turbid_leaf_rrt_medium_optics_are_checked_alike(q, vk_context):
    """A medium's back reflectance of inf, with the crown scene on both backends."""
    description = SceneDescription(crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.4, transmittance=0.3)])
    optics = dict(medium_reflectance=np.float32([[0.3]]), medium_back_reflectance=np.float32([[INF]]),
                  medium_transmittance=np.float32([[0.2]]))
    with pytest.raises(ValueError, match=r"^medium_back_reflectance must hold values within \[0, 1\]"):
        q.run_turbid_leaf_rrt_cpu(cpu_scene(q, description), **leaf_args(**optics))
    with pytest.raises(ValueError, match=r"^medium_back_reflectance must hold values within \[0, 1\]"):
        vulkan_scene(q, vk_context, TRACE_SHADER, description).run_turbid_leaf_rrt_gpu(**leaf_args(**optics))


# Spectral tables: any finite values upload; each run checks the blocks it reads.
TABLES = [
    (dict(ground=1e20), r"material 0 reflectance must lie within \[0, 1\] \(band 0 is 1.00000002e\+20\)"),
    (dict(ground=-0.1), r"material 0 reflectance must lie within \[0, 1\]"),
    (dict(ground_rpv=(0.2, -3.0, 0.0, 0.2)), r"material 0 RPV k must lie within \[0, 2\]"),
    (dict(ground_rpv=(0.2, 0.8, 1.5, 0.2)), r"material 0 RPV Theta must lie within \[-1, 1\]"),
    (dict(crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.6, transmittance=0.5)]),
     "material 3 front reflectance \\+ transmittance must be at most 1 \\(band 0 is 1.10000002\\)"),
    (dict(sun_irradiance=1e20), r"emitter spectral values must lie within \[0, 1e12\]"),
    (dict(sky=1e13), r"uniform sky spectral values must lie within \[0, 1e12\] \(value 0 is 9.99999983e\+12\)"),
]


@pytest.mark.parametrize("changes, message", TABLES)
def test_spectral_domains_are_checked_when_a_run_starts(q, vk_context, changes, message):
    description = SceneDescription(**changes)
    cpu = cpu_scene(q, description)  # the table uploads and the scene builds
    with pytest.raises(ValueError, match=f"^{message}"):
        q.simulate_cpu(cpu, spp=1, max_depth=2)
    with pytest.raises(ValueError, match=f"^{message}"):
        q.simulate_flux_cpu(cpu, 1, 1, 100, 1)
    gpu = vulkan_scene(q, vk_context, TRACE_SHADER, description)
    with pytest.raises(ValueError, match=f"^{message}"):
        gpu.simulate_backward(1, 2)
    with pytest.raises(ValueError, match=f"^{message}"):
        gpu.simulate_flux(1, 1, 100, 1)


def test_a_leaf_at_the_edge_of_its_domain_renders(q, vk_context):
    """Reflectance + transmittance of exactly 1 (a white, lossless leaf) is accepted."""
    description = SceneDescription(crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.6, transmittance=0.4)],
                                   sky=1e12)
    assert np.isfinite(q.simulate_cpu(cpu_scene(q, description), spp=1, max_depth=2)["payload"]).all()
    assert np.isfinite(vulkan_scene(q, vk_context, TRACE_SHADER, description).simulate_backward(1, 2)["payload"]).all()


@pytest.mark.parametrize("wavelengths, got", [([10.0], "10"), ([0.0], "0"), ([8000.0, 12.5], "12.5")])
def test_thermal_wavelengths_in_micrometres_are_refused_when_a_run_starts(q, vk_context, wavelengths, got):
    """Planck emission at 10 (meant as um) would be zero: refused alike; the same bands in nm render."""
    description = SceneDescription(bands=len(wavelengths), ground_temperatures=(300.0,), image=2)
    message = re.escape(f"thermal wavelengths are in nanometres; got {got} (below 200 nm)") + "$"
    cpu, gpu = cpu_scene(q, description), vulkan_scene(q, vk_context, TRACE_SHADER, description)
    for s in (cpu, gpu):
        s.set_thermal_mode(True, wavelengths)
    with pytest.raises(ValueError, match=message):
        q.simulate_cpu(cpu, spp=1, max_depth=2)
    with pytest.raises(ValueError, match=message):
        gpu.simulate_backward(1, 2)
    for edge in (200.0, 10000.0):  # 200 nm is accepted (and emits next to nothing at 300 K)
        for s in (cpu, gpu):
            s.set_thermal_mode(True, [edge] * len(wavelengths))
        c, v = q.simulate_cpu(cpu, spp=1, max_depth=2)["payload"], gpu.simulate_backward(1, 2)["payload"]
        assert np.isfinite(c).all() and np.isfinite(v).all()
    assert (c > 0).all() and (v > 0).all()


@pytest.fixture(scope="module")
def photon_scenes(q, vk_context):
    description = SceneDescription(crowns=[Crown((2, 2, 0.5), (8, 8, 3), reflectance=0.4, transmittance=0.3)])
    return cpu_scene(q, description), vulkan_scene(q, vk_context, TRACE_SHADER, description)


@pytest.mark.parametrize("prob_sun", [1e300, -INF, NAN, 2.0, -0.5])
def test_a_sun_probability_outside_the_unit_interval_is_refused_alike(q, photon_scenes, prob_sun):
    """The share of photons drawn from the sun weights them: outside [0, 1] it weights them by nothing defined."""
    cpu, gpu = photon_scenes
    heights = np.float32([-1, 1, 5])
    runs = [lambda: q.simulate_flux_cpu(cpu, 2, 2, 100, 1, prob_sun=prob_sun),
            lambda: q.simulate_forward_cpu(cpu, 2, 2, heights, 100, 1, prob_sun=prob_sun),
            lambda: gpu.simulate_flux(2, 2, 100, 1, prob_sun=prob_sun),
            lambda: gpu.simulate_forward_radiation(2, 2, heights, 100, 1, prob_sun=prob_sun)]
    for run in runs:
        with pytest.raises(ValueError, match=r"^prob_sun must lie within \[0, 1\] \(got "):
            run()
    for edge in (0.0, 1.0):
        assert np.isfinite(gpu.simulate_flux(2, 2, 100, 1, prob_sun=edge)["downwelling"]).all()


@pytest.mark.parametrize("sensor_type", [2, -1, 5])
def test_unknown_sensor_types_are_refused_alike(q, planes, sensor_type):
    """A type no camera knows would trace no rays and give a black image."""
    message = re.escape("sensor type must be 0 (orthographic), 1 (perspective), 3 (pushbroom) or 4 (fisheye) "
                        f"(got {sensor_type})") + "$"
    for s in planes:
        with pytest.raises(ValueError, match=message):
            s.set_sensor(sensor_type, 4, 4, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel())


SCENE_SETTERS = [
    (lambda s: s.set_primitive_temperatures(np.float32([300, 1e38])),
     r"temperatures must hold temperatures within \[0, 10000\] K \(element 1 is 9.99999968e\+37\)"),
    (lambda s: s.set_primitive_emissivities(np.float32([0.9, 1.5])), r"emissivities must hold values within \[0, 1\]"),
    (lambda s: s.set_primitive_sif_spectra(np.float32([1e20, 1]), 1), r"spectra must hold finite values within \[0, 1e12\]"),
    (lambda s: s.set_instance_turbid_thermal_state(np.float32([300]), np.float32([300]), np.float32([2.0]),
                                                   np.float32([0.9])), r"sunlit_fraction must hold values within \[0, 1\]"),
    (lambda s: s.set_instance_turbid_thermal_state(np.float32([1e5]), np.float32([300]), np.float32([0.5]),
                                                   np.float32([0.9])), "temperature_sunlit must hold temperatures"),
    (lambda s: s.add_material(0, 0, [0.2, 0.0, 1e38]), r"material temperature must be a temperature within \[0, 10000\] K"),
    (lambda s: s.add_material(13, 0, [1.5]), r"material reflectance must lie within \[0, 1\]"),
]


@pytest.mark.parametrize("call, message", SCENE_SETTERS)
def test_scene_inputs_are_checked_alike(q, planes, call, message):
    for s in planes:
        materials = s.add_material(0, -1)  # the id the next material would take
        with pytest.raises(ValueError, match=f"^{message}"):
            call(s)
        assert s.add_material(0, -1) == materials + 1  # a refused material adds nothing


@pytest.mark.parametrize("key, value, message", [
    ("apar", 1e30, "apar must be at most 1e12"),
    ("temperature", 1e38, "physiology input is outside its physical domain"),
])
def test_physiology_domains_alike(q, planes, key, value, message):
    r = physiology_request(n=2)
    r[key] = np.full_like(r[key], value)
    cpu, gpu = planes
    for solve, s in ((q.solve_physiology_cpu, cpu), (q.solve_physiology_vulkan, gpu)):
        with pytest.raises(ValueError, match=f"^{message}$"):
            solve(s, r)


def test_static_photosynthesis_absorbed_bound_alike(q, planes):
    r = static_request(n=2, materials=1)
    r["absorbed_direct"] = np.full_like(r["absorbed_direct"], 1e30)
    cpu, gpu = planes
    for run, s in ((q.execute_photosynthesis_process_static_cpu, cpu),
                   (q.execute_photosynthesis_process_static_vulkan, gpu)):
        with pytest.raises(ValueError, match="^photosynthesis absorbed spectra must be at most 1e12$"):
            run(s, r)


def test_a_non_finite_model_result_raises_instead_of_returning(q, planes):
    """A Ball-Berry slope of 3e38 has no upper bound but overflows the stomatal
    conductance: both backends report the run's fault, no inf is returned."""
    r = physiology_request(n=2)
    r["ball_berry_slope"] = np.full_like(r["ball_berry_slope"], 3e38)
    cpu, gpu = planes
    for solve, s in ((q.solve_physiology_cpu, cpu), (q.solve_physiology_vulkan, gpu)):
        with pytest.raises(RuntimeError, match="produced a non-finite value in gs"):
            solve(s, r)
        r_ok = physiology_request(n=2)
        assert np.isfinite(solve(s, r_ok)["payload"]["gs"]).all()


def test_array_parameters_refuse_none(q, planes):
    # numpy would read None as one NaN value: the typed array parameters refuse it.
    scene = planes[1]
    f32 = np.zeros(1, np.float32)
    calls = [
        lambda: scene.run_energy_balance_gpu(0, 2, 1.0, 0.0, 300.0, 0.0, 0.0, 1.0, True, None),
        lambda: scene.run_energy_balance_multiband_gpu(1, 2, None, f32, 0.0, 0.0, 1.0, True),
        lambda: scene.run_energy_balance_multiband_gpu(1, 2, f32, f32, 0.0, 0.0, 1.0, True, sw_albedos=None),
        lambda: scene.run_turbid_leaf_rrt_gpu(np.zeros((1, 3), np.float32), np.zeros((1, 3), np.float32),
                                              np.zeros(1, np.int32), np.zeros(1, np.int32), np.zeros(2, np.int32),
                                              np.zeros(0, np.int32), np.zeros(0, np.int32), 1,
                                              sun_irradiance=f32, sky_diffuse_radiance=f32,
                                              medium_reflectance=f32, medium_back_reflectance=f32,
                                              medium_transmittance=f32, instance_lw_radiance=None,
                                              instance_emissivity=f32),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
