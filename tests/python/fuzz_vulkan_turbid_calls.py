"""Seeded random calls with malformed values into the Turbid entry points of the
Vulkan scene (domain builds and growth with their sampler file, the sampler
itself, states and their aggregation and weighted reduction, fields and their
lookups, the radiation, physiology and energy-balance processes), run in a
child process by test_fuzz_vulkan_turbid.py like fuzz_turbid_calls.py. A call
may raise any Python exception; it must not end the process, hang or return a
non-finite float as a result, and a refused call must leave the scene's Turbid
residency as it was: every report and counter, save those of the processes,
which may count device work done before they failed. Usage: python
fuzz_vulkan_turbid_calls.py SEED CALLS."""
import os
import sys

import numpy as np

from cross_backend_scenes import Crown, SceneDescription, vulkan_scene
from fuzz_cpu_calls import call
from fuzz_turbid_calls import (CHANNELS, HI, LO, crown_description, energy_request, malformed_value,
                               radiation_request, static_request)
from qaro3d import qaro_gpu as q
from turbid_crowns import config, state_values
from vulkan_support import SHADER_DIR, TRACE_SHADER

SAMPLER = os.path.join(SHADER_DIR, "turbid_sampling.spv")
# Sampler files a call may be given in place of the sampler: other kernels, a directory, nothing.
SAMPLER_FILES = [os.path.join(SHADER_DIR, "turbid_state.spv"), TRACE_SHADER, SHADER_DIR, "", "/nonexistent.spv"]
SAMPLE_IDS = ["abc", [1.5], [None], ["1"], 7, [-1], [2 ** 64], [12345]]
FIELD_LISTS = [["bogus"], [], ["an", "an"], "an", [1], None]


def crown_scene(context):
    return vulkan_scene(q, context, TRACE_SHADER, SceneDescription(
        tile=HI[0], ground=0.0, sun=(0.0, 0.0, 1.0), crowns=[Crown(LO, HI, density=1.0, reflectance=0.3,
                                                                   transmittance=0.2)]))


class Resident:
    """A fresh Vulkan crown scene with a built domain and the tokens of its process chain."""

    def __init__(self, context):
        self.context = context
        self.scene = crown_scene(context)
        self.domain = q._build_turbid_domains_vulkan(
            context, self.scene, SAMPLER, [dict(request=crown_description(), config=config(sample_budget=48))])[0]
        self.domain_id = self.domain["domain_id"]
        self.n = self.domain["sample_count"]
        self.state = q._execute_turbid_static_physiology_vulkan(
            self.scene, self.domain_id, static_request(self.radiation_again()))["state_token"]
        self.field = q._build_turbid_field_vulkan(self.scene, self.state, CHANNELS, 1 << 22)
        self.ids = [int(i) for i in q._debug_turbid_domain_samples_vulkan(self.scene, self.domain_id)["sample_id"][:3]]

    def radiation_again(self):
        """A fresh radiation state's token (the static state replaced the first)."""
        return q._execute_turbid_radiation_field_vulkan(self.scene, self.domain_id,
                                                        radiation_request())["state_token"]

    def report(self, counters=True):
        """The scene's Turbid residency; without the counters, only what is resident."""
        out = dict(domains=q._debug_turbid_residency_vulkan(self.scene),
                   states=q._debug_turbid_state_residency_vulkan(self.scene),
                   fields=q._debug_turbid_field_residency_vulkan(self.scene),
                   revisions=q._turbid_domain_revisions_vulkan(self.scene, self.domain_id))
        if not counters:
            out = dict(domains=out["domains"]["domains"], states=out["states"]["states"],
                       fields=out["fields"]["fields"], revisions=out["revisions"])
        return out


def sampler_file(rng, _):
    return SAMPLER_FILES[rng.integers(len(SAMPLER_FILES))]


# Keys whose malformed values are drawn from their own lists.
SPECIAL = {"artifact": sampler_file, "shader_path": sampler_file,
           "requested": lambda rng, _: SAMPLE_IDS[rng.integers(len(SAMPLE_IDS))],
           "fields": lambda rng, _: FIELD_LISTS[rng.integers(len(FIELD_LISTS))]}


def malformed_call(rng, valid):
    """`valid` with one key malformed (from its own list for the keys above) or, one time in eight, missing."""
    kwargs = dict(valid)
    key = list(kwargs)[rng.integers(len(kwargs))]
    if rng.integers(8) == 0:
        del kwargs[key]
    elif key in SPECIAL:
        kwargs[key] = SPECIAL[key](rng, kwargs[key])
    else:
        kwargs[key] = malformed_value(rng, key, kwargs[key])
    return kwargs


def vk(name):
    return getattr(q, name + "_vulkan")


# Entry: (function(resident, **kwargs), valid keyword arguments from a resident).
ENTRIES = {
    "_build_turbid_domain": (
        lambda r, **k: vk("_build_turbid_domain")(r.context, r.scene, **k),
        lambda r: dict(artifact=SAMPLER, request=crown_description(domain_key=3), config=config(sample_budget=32))),
    "_build_turbid_domains": (
        lambda r, **k: vk("_build_turbid_domains")(r.context, r.scene, **k),
        lambda r: dict(artifact=SAMPLER, descriptions=[dict(request=crown_description(),
                                                            config=config(sample_budget=48))])),
    "_extend_turbid_samples": (
        lambda r, **k: vk("_extend_turbid_samples")(r.context, r.scene, **k),
        lambda r: dict(artifact=SAMPLER, domain_id=r.domain_id, config=config(sample_budget=64))),
    "_debug_turbid_samples": (
        lambda r, **k: vk("_debug_turbid_samples")(r.context, r.scene, **k),
        lambda r: dict(shader_path=SAMPLER, request=crown_description(), quality="preview", seed=3,
                       sample_budget=32)),
    "_build_turbid_state": (
        lambda r, domain_id, values: vk("_build_turbid_state")(r.scene, domain_id, values),
        lambda r: dict(domain_id=r.domain_id, values=state_values(r.n))),
    "_aggregate_turbid_state": (
        lambda r, token, fields, mode, requested: vk("_aggregate_turbid_state")(r.scene, token, fields, mode,
                                                                               requested),
        lambda r: dict(token=r.state, fields=["an", "temperature"], mode="samples", requested=r.ids)),
    "_test_turbid_weighted_reduction": (
        lambda r, values, weights: vk("_test_turbid_weighted_reduction")(r.scene, values, weights),
        lambda r: dict(values=[1.0, 3.0, 2.0], weights=[1.0, 0.5, 2.0])),
    "_execute_turbid_radiation_field": (
        lambda r, domain_id, request: vk("_execute_turbid_radiation_field")(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=radiation_request())),
    "_execute_turbid_static_physiology": (
        lambda r, domain_id, request: vk("_execute_turbid_static_physiology")(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=static_request(r.radiation_again()))),
    "_execute_turbid_energy_balance": (
        lambda r, domain_id, request: vk("_execute_turbid_energy_balance")(r.scene, domain_id, request),
        lambda r: dict(domain_id=r.domain_id, request=energy_request(r.state))),
    "_build_turbid_field": (
        lambda r, token, channels, budget: vk("_build_turbid_field")(r.scene, token, channels, budget),
        lambda r: dict(token=r.state, channels=CHANNELS, budget=1 << 22)),
    "_lookup_turbid_field": (
        lambda r, **k: vk("_lookup_turbid_field")(r.scene, **k),
        lambda r: dict(token=r.field, positions=np.float32([[2, 2, 2], [1, 3, 1.5]]),
                       normals=np.float32([[0, 0, 1], [0.3, 0, 1]]), kind="source")),
    "_build_turbid_sif_source": (
        lambda r, token, excitation, emission, matrix_up, matrix_down, budget: vk("_build_turbid_sif_source")(
            r.scene, token, excitation, emission, matrix_up, matrix_down, budget),
        lambda r: dict(token=r.state, excitation=np.float32([550.0]), emission=np.float32([740.0]),
                       matrix_up=np.float32([[0.01]]), matrix_down=np.float32([[0.01]]), budget=1 << 22)),
}

# Entries whose accepted calls replace the resident's domain, state or field (and so its tokens).
CHANGING = {"_build_turbid_domain", "_build_turbid_domains", "_extend_turbid_samples", "_build_turbid_state",
            "_execute_turbid_radiation_field", "_execute_turbid_static_physiology", "_execute_turbid_energy_balance",
            "_build_turbid_field", "_build_turbid_sif_source"}
# Processes count the device work they did before a late refusal.
PROCESSES = {"_execute_turbid_radiation_field", "_execute_turbid_static_physiology", "_execute_turbid_energy_balance"}


def main(seed, calls):
    rng = np.random.default_rng(seed)
    context = q.VulkanContext(0)
    resident = Resident(context)
    names = list(ENTRIES)
    for _ in range(calls):
        name = names[rng.integers(len(names))]
        fn, valid = ENTRIES[name]
        kwargs = malformed_call(rng, valid(resident))
        counters = name not in PROCESSES
        before = resident.report(counters)
        accepted = call(name + "_vulkan", fn, resident, kwargs)
        if not accepted and resident.report(counters) != before:
            print(f"bad: a refused {name}_vulkan changed the Turbid residency {kwargs!r}", flush=True)
        if accepted and name in CHANGING:
            resident = Resident(context)  # the call may have replaced the tokens
    print("done", calls, flush=True)


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
