"""The joint thermo-physiology solve on the Vulkan scene over mesh, terrain and
Turbid elements: the result dictionary and its residency record, the staging
edge cases, an isothermal enclosure, agreement with the CPU solve under
sunlight, and a non-finite balance that never converges."""
import dataclasses
import math

import numpy as np
import pytest

from test_joint_thermo_physiology import joint_request
from turbid_process_twins import SIGMA, crown_description, crown_twins
from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

NO_DOMAIN = "Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed."
TWO_DOMAINS = "Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed."
RESIDENCY_KEYS = ["joint_generation", "mesh_generation", "turbid_generation", "iteration_dispatches",
                  "scalar_downloads", "element_downloads"]


@pytest.fixture
def twins(q, vk_context):
    return crown_twins(q, vk_context, samples=120)


def turbid_elements(domain, instance=1, **changes):
    """One prescribed Turbid element (the crown's only owner) and whatever `changes` add."""
    r = joint_request(1, representation_codes=np.uint8([1]), mode_codes=np.uint8([0]), dynamic=np.uint8([0]),
                      domain_ids=np.uint64([domain]), transport_medium_ids=[0], transport_instance_ids=[instance],
                      local_indices=np.uint32([0]))
    r.update(changes)
    return r


def vk_joint(q, twins, request):
    return q._execute_joint_thermo_physiology_vulkan(twins.vk, request)


def test_converged_call_commits_and_reports_its_residency(q, twins):
    request = turbid_elements(twins.vk_domain, max_iterations=2**31 - 1)  # a little reserved, grown on demand
    out = vk_joint(q, twins, request)
    cpu = q._execute_joint_thermo_physiology_embree(twins.cpu, turbid_elements(twins.cpu_domain))
    assert list(out) == list(cpu) + ["residency"]
    assert (out["backend"], out["workflow"], out["executor"], out["native"]) == (
        "vulkan", "joint_thermo_physiology", "vulkan.slang.joint_thermo_physiology", True)
    # Nothing is dynamic: converged in the first iteration with all maxima 0.
    assert (out["converged"], out["iterations"], out["max_temperature_change"]) == (True, 1, 0.0)
    assert list(out["residency"]) == RESIDENCY_KEYS
    assert list(out["residency"].values()) == [1, 1, 1, 1, 1, 0]
    assert out["temperature"].dtype == np.float32 and out["temperature"].shape == (1,)
    assert out["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(out["absorbed_longwave"][0]))
    assert list(vk_joint(q, twins, request)["residency"].values()) == [2, 2, 2, 2, 2, 0]


def test_a_solve_that_does_not_converge_changes_no_counter(q, twins):
    vk_joint(q, twins, turbid_elements(twins.vk_domain))
    # A dynamic element far from its balance with one iteration allowed.
    hot = turbid_elements(twins.vk_domain, mode_codes=np.uint8([1]), dynamic=np.uint8([1]), max_iterations=1,
                          initial_temperature_sunlit=np.float32([330.0]))
    out = vk_joint(q, twins, hot)
    assert (out["converged"], out["iterations"]) == (False, 1)
    assert list(out["residency"].values()) == [1, 1, 1, 2, 2, 0]
    # The next converged call counts from the scene's counters, untouched by the failed one.
    assert list(vk_joint(q, twins, turbid_elements(twins.vk_domain))["residency"].values()) == [2, 2, 2, 2, 2, 0]


def test_staging_edge_cases(q, twins):
    d = twins.vk_domain
    mesh_only = joint_request(1)
    with pytest.raises(RuntimeError, match=f"^{NO_DOMAIN}$"):
        vk_joint(q, twins, mesh_only)
    # Zero domain ids before the first named one are skipped, after it they differ.
    two = dict(representation_codes=np.uint8([1, 1]), mode_codes=np.uint8([0, 0]), dynamic=np.uint8([0, 0]),
               transport_medium_ids=[0, 0], transport_instance_ids=[1, 1], local_indices=np.uint32([0, 0]))
    assert vk_joint(q, twins, joint_request(2, domain_ids=np.uint64([0, d]), **two))["converged"]
    with pytest.raises(RuntimeError, match=f"^{TWO_DOMAINS}$"):
        vk_joint(q, twins, joint_request(2, domain_ids=np.uint64([d, 0]), **two))
    for instance in (-1, 2):  # the scene has instances 0 and 1
        with pytest.raises(ValueError, match="^Vulkan joint Turbid instance is outside the scene$"):
            vk_joint(q, twins, turbid_elements(d, instance=instance))


def enclosure_request(domain, t0):
    """Every primitive an element at T0 or solving toward it: the ground's triangles
    as terrain (0) and a two-sided mesh element (1), the crown box's faces
    prescribed (2 to 13), and the crown's black leaves as a Turbid element."""
    n = 15
    codes = np.uint8([2, 0] + [0] * 12 + [1])
    dynamic = np.uint8([1, 1] + [0] * 12 + [1])
    r = joint_request(n, representation_codes=codes, mode_codes=np.where(dynamic == 1, 1, 0).astype(np.uint8),
                      dynamic=dynamic, local_indices=np.uint32([0, 1] + list(range(2, 14)) + [0]),
                      domain_ids=np.uint64([0] * 14 + [domain]), transport_medium_ids=[-1] * 14 + [0],
                      transport_instance_ids=[-1] * 14 + [1], terrain_primitive_indices=[0],
                      convergence_tolerance=0.01, energy_tolerance=0.5, max_iterations=60, rays_per_element=16,
                      max_depth=4, vapor_pressure=1000.0, sky_lw_radiance=SIGMA * t0**4 / math.pi)
    start = np.float32([t0 + 3.0, t0 - 3.0] + [t0] * 12 + [t0 + 2.0])
    r.update(initial_temperature=start, initial_temperature_sunlit=start, initial_temperature_shaded=start,
             emissivity=np.ones(n, np.float32), absorbed_shortwave_sunlit=np.zeros(n, np.float32),
             absorbed_shortwave_shaded=np.zeros(n, np.float32))
    r["microclimate"]["air_temperature"] = t0
    return r


def test_elements_of_an_isothermal_enclosure_settle_at_its_temperature(q, twins):
    """Sky, air and every surface at T0, black two-sided elements, no shortwave,
    sensible, latent or ground heat: mesh, terrain and Turbid elements end at T0."""
    t0 = 290.0
    for backend, scene, domain in (("embree", twins.cpu, twins.cpu_domain), ("vulkan", twins.vk, twins.vk_domain)):
        out = getattr(q, f"_execute_joint_thermo_physiology_{backend}")(scene, enclosure_request(domain, t0))
        assert out["converged"], backend
        for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
            np.testing.assert_allclose(out[key][[0, 1, 14]], t0, atol=0.1, err_msg=backend)


def test_crown_longwave_follows_the_terrain_temperature_as_on_the_cpu(q, twins):
    """A black crown over a black prescribed terrain (both emissivity 1, so every
    ray ends at its first leaf, the ground or the sky): raising the terrain from
    296 K to 340 K adds 2 pi p (L(340) - L(296)) to the crown's absorbed longwave,
    p the share of its rays that meet the ground first. The ground's triangles
    emit at the terrain's temperature on Vulkan as on the CPU; each backend's
    response and level agree with the other's within four standard errors."""
    n_rays = 2 * 120 * 64  # both sides of every sample
    radiance = lambda t: SIGMA * t**4 / math.pi

    def crown_longwave(backend, scene, domain, ground):
        t = np.float32([ground, 295.0])
        r = joint_request(2, representation_codes=np.uint8([2, 1]), mode_codes=np.uint8([0, 0]),
                          dynamic=np.uint8([0, 0]), domain_ids=np.uint64([0, domain]), transport_medium_ids=[-1, 0],
                          transport_instance_ids=[-1, 1], local_indices=np.uint32([0, 0]),
                          terrain_primitive_indices=[0, 1], rays_per_element=64, max_depth=3,
                          initial_temperature=t, initial_temperature_sunlit=t, initial_temperature_shaded=t,
                          emissivity=np.ones(2, np.float32))
        return float(getattr(q, f"_execute_joint_thermo_physiology_{backend}")(scene, r)["absorbed_longwave"][1])

    runs = {backend: [crown_longwave(backend, scene, domain, ground) for ground in (296.0, 340.0)]
            for backend, scene, domain in (("embree", twins.cpu, twins.cpu_domain),
                                           ("vulkan", twins.vk, twins.vk_domain))}
    step = 2.0 * math.pi * (radiance(340.0) - radiance(296.0))
    cpu, vk = (runs[b][1] - runs[b][0] for b in ("embree", "vulkan"))
    p = cpu / step
    assert 0.05 < p < 0.5, p
    # Each ray meets the ground or not; the other sources stay as they were.
    response_error = step * math.sqrt(p * (1.0 - p) / n_rays)
    assert abs(vk - cpu) <= 4.0 * math.sqrt(2.0) * response_error, (runs, response_error)
    # A ray's radiance lies between the sky's and the hot ground's.
    level_error = 2.0 * math.pi * (radiance(340.0) - 100.0) / 2.0 / math.sqrt(n_rays)
    for k in (0, 1):
        assert abs(runs["vulkan"][k] - runs["embree"][k]) <= 4.0 * math.sqrt(2.0) * level_error, runs


def test_sunlit_solve_agrees_with_the_cpu(q, vk_context):
    """A Farquhar crown far from the ground square in a scene that does not
    repeat (a repeated tile would bring the crown over the ground), whose
    triangles are a mesh and a terrain element (far enough that neither sees the other; the scene's
    energy-balance transport that the Vulkan solve runs for the primitives
    treats a crown's boundary as a surface): the converged temperatures,
    assimilation and conductance agree with the CPU solve."""
    crown = ((1000.0, 0.0, 1.0), (1004.0, 4.0, 3.0))
    alone = dataclasses.replace(crown_description((crown,), tile=4.0), repetitions=0)
    twins = crown_twins(q, vk_context, boxes=(crown,), samples=120, description=alone)
    n = 3
    r = joint_request(n, representation_codes=np.uint8([0, 2, 1]), mode_codes=np.uint8([1, 1, 3]),
                      local_indices=np.uint32([1, 0, 0]), farquhar_indices=[-1, -1, 0],
                      transport_medium_ids=[-1, -1, 0], transport_instance_ids=[-1, -1, 1],
                      terrain_primitive_indices=[0], convergence_tolerance=0.02, damping=0.8, max_iterations=60,
                      rays_per_element=64, max_depth=3)
    r.update(sensible_derivative=np.float32([10, 8, 0]), latent_coefficient=np.float32([0, 0.01, 0]),
             ground_heat=np.float32([0, 20, 0]), apar_sunlit=np.float32([0, 0, 1000]),
             apar_shaded=np.float32([0, 0, 200]), vcmax25=np.float32([0, 0, 60]), jmax25=np.float32([0, 0, 110]),
             rd25=np.float32([0, 0, 1]), ball_berry_slope=np.float32([0, 0, 9]),
             ball_berry_intercept=np.float32([0, 0, 0.01]))
    cpu = q._execute_joint_thermo_physiology_embree(twins.cpu, dict(r, domain_ids=np.uint64([0, 0, twins.cpu_domain])))
    vk = q._execute_joint_thermo_physiology_vulkan(twins.vk, dict(r, domain_ids=np.uint64([0, 0, twins.vk_domain])))
    assert cpu["converged"] and vk["converged"]
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        np.testing.assert_allclose(vk[key], cpu[key], atol=0.3, err_msg=key)
    for key in ("an", "gs", "absorbed_longwave"):
        np.testing.assert_allclose(vk[key], cpu[key], rtol=0.02, err_msg=key)
    assert vk["an_sunlit"][2] > vk["an_shaded"][2] > 0.0


def test_a_non_finite_balance_never_converges(q, twins):
    """Huge sensible and latent coefficients against a huge vapour pressure make a
    mesh element's balance inf - inf: on both backends the solve never passes as
    converged, and its non-finite result is refused rather than returned."""
    for backend, scene, domain in (("embree", twins.cpu, twins.cpu_domain), ("vulkan", twins.vk, twins.vk_domain)):
        r = joint_request(2, representation_codes=np.uint8([0, 1]), mode_codes=np.uint8([1, 0]),
                          dynamic=np.uint8([1, 0]), local_indices=np.uint32([0, 0]), domain_ids=np.uint64([0, domain]),
                          transport_medium_ids=[-1, 0], transport_instance_ids=[-1, 1], max_iterations=3,
                          vapor_pressure=1e6, initial_temperature_sunlit=np.float32([300.0, 295.0]),
                          initial_temperature_shaded=np.float32([300.0, 295.0]))
        r.update(sensible_derivative=np.float32([3e38, 0.0]), latent_coefficient=np.float32([3e38, 0.0]))
        with pytest.raises(RuntimeError, match="non-finite"):
            getattr(q, f"_execute_joint_thermo_physiology_{backend}")(scene, r)
