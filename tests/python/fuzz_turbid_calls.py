"""Seeded random calls with malformed values into the Turbid entry points of the
CPU scene (domain builds and growth, states, fields and their lookups, the
radiation, physiology and energy-balance processes), run in a child process by
test_fuzz_vulkan_turbid.py: nested request dictionaries get one malformed value
(or a missing key) per call. A call may raise any Python exception; it must not
end the process, hang, or return a non-finite float as a result. Sample counts
and other work sizes are fuzzed with small and negative values only (huge ones
are valid, long requests). Usage: python fuzz_turbid_calls.py SEED CALLS."""
import sys

import numpy as np

from fuzz_cpu_calls import SMALL_COUNTS, call, mutate
from optical_scenes import Crown, make_scene
from qaro3d import qaro_gpu as q
from turbid_crowns import CUBE_TRIANGLES, CUBE_VERTICES, config, crown, state_values

LO, HI = (0.0, 0.0, 1.0), (4.0, 4.0, 3.0)
CHANNELS = dict(source="an", direct="apar", diffuse="gs")
WORK_COUNTS = {"sample_budget", "max_candidates", "rays_per_sample", "max_depth", "max_iterations",
               "newton_max_iterations", "max_samples_per_leaf_cell", "orientation_theta_bins",
               "orientation_phi_bins"}
BAD_STRINGS = ["", "bogus", "preview\0", "SPHERICAL"]


def malformed_value(rng, key, value):
    """`value` of `key` with one malformed trait, looking inside dicts and lists of dicts."""
    if key in WORK_COUNTS and isinstance(value, int):
        return SMALL_COUNTS[rng.integers(len(SMALL_COUNTS))]
    if isinstance(value, dict):
        return malformed_request(rng, value)
    if isinstance(value, list) and value and isinstance(value[0], dict):
        items = list(value)
        k = rng.integers(len(items))
        items[k] = malformed_request(rng, items[k])
        return items
    if isinstance(value, str):
        return BAD_STRINGS[rng.integers(len(BAD_STRINGS))]
    if isinstance(value, list):
        return mutate(rng, np.asarray(value))
    return mutate(rng, value)


def malformed_request(rng, request):
    """A copy of `request` with one key malformed or (one time in eight) missing."""
    r = dict(request)
    key = list(r)[rng.integers(len(r))]
    if rng.integers(8) == 0:
        del r[key]
    else:
        r[key] = malformed_value(rng, key, r[key])
    return r


def crown_scene():
    return make_scene(q, tile=HI[0], sun=(0.0, 0.0, 1.0), crowns=[Crown(LO, HI, density=1.0, angle_type=0,
                                                                       reflectance=0.3, transmittance=0.2)])


def crown_description(**changes):
    vertices = np.asarray(LO, np.float32) + CUBE_VERTICES * (np.asarray(HI, np.float32) - np.asarray(LO, np.float32))
    return crown(vertices, CUBE_TRIANGLES, lad=1.0, lad_code="spherical", **changes)


def radiation_request():
    owner = dict(instance_id=1, component_id=1, medium_id=101, transport_medium_id=0, transport_instance_id=1,
                 reflectance=[0.3], back_reflectance=[0.3], transmittance=[0.2])
    return dict(contract_revision=1, workflow_revision=1, wavelengths=[550.0], band_widths=[100.0],
                direct_irradiance=[400.0], sky_radiance=[10.0], sun_direction=[0.0, 0.0, 1.0], rays_per_sample=2,
                max_depth=2, seed=5, owners=[owner])


def static_request(token):
    owner = dict(vcmax25=50.0, jmax25=90.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.02,
                 quantum_yield=0.5, active=1, fluorescent=1, temperature_sunlit=300.0, temperature_shaded=298.0,
                 co2=400.0, relative_humidity=0.6)
    return dict(contract_revision=1, workflow_revision=2, radiation_token=token, max_iterations=20, tolerance=0.01,
                owners=[owner])


def energy_request(token):
    owner = dict(transport_medium_id=0, transport_instance_id=1, active=1, emissivity=0.97, sidedness=2.0,
                 leaf_width=0.05, stomata_sides=2.0, sensible_derivative=1.0, latent_coefficient=0.0, ground_heat=0.0)
    return dict(contract_revision=1, workflow_revision=3, source_token=token, air_temperature=290.0,
                vapor_pressure=1000.0, pressure=101.325, wind=1.0, sky_lw_radiance=100.0, rays_per_sample=2,
                max_depth=2, max_iterations=5, convergence_tolerance=0.05, damping=1.0, newton_max_iterations=20,
                newton_tolerance=0.001, owners=[owner])


class Resident:
    """A fresh crown scene with a built domain and the tokens of its process chain."""

    def __init__(self):
        self.scene = crown_scene()
        # A batch build synthesizes the scene relations the fields need.
        self.domain = q._build_turbid_domains_embree(
            self.scene, [dict(request=crown_description(), config=config(sample_budget=48))])[0]
        self.domain_id = self.domain["domain_id"]
        self.n = self.domain["sample_count"]
        self.state = q._execute_turbid_static_physiology_embree(self.scene, self.domain_id,
                                                                static_request(self.radiation_again()))["state_token"]
        self.field = q._build_turbid_field_embree(self.scene, self.state, CHANNELS, 1 << 22)

    def radiation_again(self):
        """A fresh radiation state's token (the static state replaced the first)."""
        return q._execute_turbid_radiation_field_embree(self.scene, self.domain_id, radiation_request())["state_token"]


# Entry: (function(resident, **kwargs), valid keyword arguments from a resident).
ENTRIES = {
    "_build_turbid_domain_embree": (
        lambda r, **k: q._build_turbid_domain_embree(r.scene, **k),
        lambda r: dict(request=crown_description(domain_key=3), config=config(sample_budget=32))),
    "_build_turbid_domains_embree": (
        lambda r, **k: q._build_turbid_domains_embree(q.EmbreeSceneManager(), **k),
        lambda r: dict(descriptions=[dict(request=crown_description(domain_key=4), config=config(sample_budget=16))])),
    "_extend_turbid_samples_embree": (
        lambda r, **k: q._extend_turbid_samples_embree(r.scene, **k),
        lambda r: dict(domain_id=r.domain_id, config=config(sample_budget=64))),
    "_preflight_turbid_sampling_embree": (
        lambda r, **k: q._preflight_turbid_sampling_embree(r.scene, **k), lambda r: dict(config=config())),
    "_debug_turbid_samples_embree": (
        lambda r, **k: q._debug_turbid_samples_embree(r.scene, **k),
        lambda r: dict(request=crown_description(), quality="preview", seed=3, sample_budget=32)),
    "_build_turbid_state_embree": (
        lambda r, domain_id, values: q._build_turbid_state_embree(r.scene, domain_id, values),
        lambda r: dict(domain_id=r.domain_id, values=state_values(r.n))),
    "_execute_turbid_radiation_field_embree": (
        lambda r, domain_id, request: q._execute_turbid_radiation_field_embree(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=radiation_request())),
    "_execute_turbid_static_physiology_embree": (
        lambda r, domain_id, request: q._execute_turbid_static_physiology_embree(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=static_request(r.radiation_again()))),
    "_execute_turbid_energy_balance_embree": (
        lambda r, domain_id, request: q._execute_turbid_energy_balance_embree(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=energy_request(r.state))),
    "_build_turbid_field_embree": (
        lambda r, token, channels, budget: q._build_turbid_field_embree(r.scene, token, channels, budget),
        lambda r: dict(token=r.state, channels=CHANNELS, budget=1 << 22)),
    "_lookup_turbid_field_embree": (
        lambda r, **k: q._lookup_turbid_field_embree(r.scene, **k),
        lambda r: dict(token=r.field, positions=np.float32([[2, 2, 2], [1, 3, 1.5]]),
                       normals=np.float32([[0, 0, 1], [0.3, 0, 1]]), kind="source")),
    "_build_turbid_sif_source_embree": (
        lambda r, token, excitation, emission, matrix_up, matrix_down, budget: q._build_turbid_sif_source_embree(
            r.scene, token, excitation, emission, matrix_up, matrix_down, budget),
        lambda r: dict(token=r.state, excitation=np.float32([550.0]), emission=np.float32([740.0]),
                       matrix_up=np.float32([[0.01]]), matrix_down=np.float32([[0.01]]), budget=1 << 22)),
}


# Entries whose accepted calls replace the resident's domain or state (and so its tokens).
CHANGING = {"_extend_turbid_samples_embree", "_build_turbid_state_embree", "_execute_turbid_radiation_field_embree",
            "_execute_turbid_static_physiology_embree", "_execute_turbid_energy_balance_embree"}


def main(seed, calls):
    rng = np.random.default_rng(seed)
    resident = Resident()
    names = list(ENTRIES)
    for _ in range(calls):
        name = names[rng.integers(len(names))]
        fn, valid = ENTRIES[name]
        before = resident.state
        call(name, fn, resident, malformed_request(rng, valid(resident)))
        if name in CHANGING:
            resident = Resident()  # the call may have replaced the tokens
        elif before is not resident.state:
            raise AssertionError("the resident's state changed")
    print("done", calls, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
