"""A Turbid crown built into a CPU scene and a Vulkan scene from one description,
with the same leaf-area samples on both (the two samplers draw equal pools), so
the process tests run every request on both backends and compare."""
import os
from dataclasses import dataclass

import numpy as np

from cross_backend_scenes import Crown, SceneDescription, cpu_scene, vulkan_scene
from turbid_crowns import CUBE_TRIANGLES, CUBE_VERTICES, component, config
from vulkan_support import SHADER_DIR, TRACE_SHADER

SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
SIGMA = 5.6703744e-8
# The crown box fills the tile above a ground square (instance 0); the crown is
# instance 1, optical medium 0. Primitives: the ground 0 and 1, the box 2 to 13.
LO, HI = (0.0, 0.0, 1.0), (4.0, 4.0, 3.0)


@dataclass
class Twins:
    cpu: object
    vk: object
    cpu_domain: int
    vk_domain: int
    pool: dict

    def run(self, q, process, request, token_key=None, cpu_token=None, vk_token=None):
        """`process` ("radiation_field", "static_physiology", "energy_balance") on both backends."""
        cpu_request, vk_request = dict(request), dict(request)
        if token_key is not None:
            cpu_request[token_key], vk_request[token_key] = cpu_token, vk_token
        cpu = getattr(q, f"_execute_turbid_{process}_embree")(self.cpu, self.cpu_domain, cpu_request)
        vk = getattr(q, f"_execute_turbid_{process}_vulkan")(self.vk, self.vk_domain, vk_request)
        return cpu, vk

    def samples(self, q, token_pair, fields):
        """Per-sample values of both backends' states (CPU first)."""
        ids = [int(i) for i in self.pool["sample_id"]]
        cpu = q._aggregate_turbid_state_embree(self.cpu, token_pair[0], fields, "samples", ids)["samples"]
        vk = q._aggregate_turbid_state_vulkan(self.vk, token_pair[1], fields, "samples", ids)["samples"]
        return cpu, vk


def crown_description(boxes=((LO, HI),), lad=1.0, reflectance=0.0, transmittance=0.0, sun=(0.0, 0.0, 1.0),
                      sky=None, ground_height=0.0, tile=None):
    """A black ground square over [0, tile]^2 (instance 0, by default under the
    crowns) and the crown boxes (instances 1, 2, ..., optical media 0, 1, ...)."""
    return SceneDescription(tile=tile or max(hi[0] for _, hi in boxes), ground=0.0, ground_height=ground_height, sun=sun,
                            sky=sky,
                            crowns=[Crown(lo, hi, density=lad, reflectance=reflectance, transmittance=transmittance)
                                    for lo, hi in boxes])


def turbid_description(boxes, lad):
    """One Turbid component per box (instance and component k + 1, medium 101 + k), in world coordinates."""
    parts = [np.asarray(lo, np.float32) + CUBE_VERTICES * (np.asarray(hi, np.float32) - np.asarray(lo, np.float32))
             for lo, hi in boxes]
    components = [component(v, instance_id=k + 1, component_id=k + 1, lad=lad, lad_code="spherical")
                  for k, v in enumerate(parts)]
    if len(boxes) == 1:
        return dict(domain_key=0, components=components, vertices=parts[0], triangles=CUBE_TRIANGLES)
    k = np.arange(len(boxes) + 1, dtype=np.uint64)
    return dict(components=components, vertices=np.concatenate(parts),
                triangles=np.concatenate([CUBE_TRIANGLES + 8 * j for j in range(len(boxes))]).astype(np.uint32),
                component_vertex_offsets=k * 8, component_triangle_offsets=k * 12)


def crown_twins(q, context, boxes=((LO, HI),), lad=1.0, samples=300, description=None, **scene):
    description = description or crown_description(boxes, lad, **scene)
    cfg = config(sample_budget=samples, quality="standard")
    cpu, vk = cpu_scene(q, description), vulkan_scene(q, context, TRACE_SHADER, description)
    turbid = turbid_description(boxes, lad)
    cpu_domain = q._build_turbid_domain_embree(cpu, turbid, cfg)["domain_id"]
    vk_domain = q._build_turbid_domain_vulkan(context, vk, SAMPLER, turbid, cfg)["domain_id"]
    return Twins(cpu, vk, cpu_domain, vk_domain, q._debug_turbid_domain_samples_vulkan(vk, vk_domain))


def radiation_owner(k=0, bands=1, reflectance=0.0, back_reflectance=None, transmittance=0.0):
    row = lambda v: list(np.broadcast_to(np.asarray(v, np.float32), (bands,)).astype(float))
    back = reflectance if back_reflectance is None else back_reflectance
    return dict(instance_id=k + 1, component_id=k + 1, medium_id=101 + k, transport_medium_id=k,
                transport_instance_id=k + 1, reflectance=row(reflectance), back_reflectance=row(back),
                transmittance=row(transmittance))


def radiation_request(bands=1, direct=1.0, sky=0.0, sun=(0.0, 0.0, 1.0), rays=4, seed=5, owners=1, **owner_optics):
    wavelengths = list(np.linspace(450.0, 650.0, bands)) if bands > 1 else [550.0]
    row = lambda v: list(np.broadcast_to(np.asarray(v, np.float32), (bands,)).astype(float))
    return dict(contract_revision=1, workflow_revision=1, wavelengths=wavelengths, band_widths=[10.0] * bands,
                direct_irradiance=row(direct), sky_radiance=row(sky), sun_direction=list(sun), rays_per_sample=rays,
                max_depth=4, seed=seed, owners=[radiation_owner(k, bands, **owner_optics) for k in range(owners)])


def static_request(token=None, owners=1, **owner_changes):
    owner = dict(vcmax25=50.0, jmax25=90.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02,
                 quantum_yield=0.5, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
                 co2=400.0, relative_humidity=0.6)
    owner.update(owner_changes)
    return dict(contract_revision=1, workflow_revision=2, radiation_token=token, max_iterations=50, tolerance=0.01,
                owners=[owner] * owners)


def energy_request(token=None, owner=None, **changes):
    o = dict(transport_medium_id=0, transport_instance_id=1, active=1, emissivity=0.97, sidedness=2.0,
             leaf_width=0.05, stomata_sides=2.0, sensible_derivative=10.0, latent_coefficient=0.0, ground_heat=0.0)
    o.update(owner or {})
    r = dict(contract_revision=1, workflow_revision=3, source_token=token, air_temperature=290.0,
             vapor_pressure=1000.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=16,
             max_depth=3, max_iterations=30, convergence_tolerance=0.05, damping=1.0, newton_max_iterations=50,
             newton_tolerance=0.001, owners=[o])
    r.update(changes)
    return r
