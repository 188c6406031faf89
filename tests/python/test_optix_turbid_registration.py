"""The OptiX Turbid functions as Python sees them: their places among the module's
functions, their argument names and defaults, that a scene of another backend is
refused before any body runs, and the sampling kernel installed beside the
module. Their bodies run in the C++ tests on a stand-in CUDA runtime; no NVIDIA
driver exists here."""
import os
import re

import pytest

from test_optix_simulator_registration import parameters

# Each entry: name, then its parameters as the signature shows them ("name" or
# "name=default"; unnamed parameters show as arg0, arg1, ...).
DOMAIN_FUNCTIONS = [
    ("_preflight_turbid_sampling_optix", ["scene", "config"]),
    ("_set_turbid_commit_failure_optix", ["arg0", "arg1"]),
    ("_debug_turbid_residency_optix", ["arg0"]),
    ("_build_turbid_domains_optix", ["context", "scene", "artifact", "descriptions", "scene_relations=None"]),
    ("_build_turbid_domain_optix", ["context", "scene", "artifact", "request", "config"]),
    ("_extend_turbid_samples_optix", ["context", "scene", "artifact", "domain_id", "config"]),
    ("_turbid_domain_revisions_optix", ["arg0", "arg1"]),
    ("_debug_turbid_domain_samples_optix", ["arg0", "arg1"]),
    ("_debug_turbid_scene_relations_optix", ["arg0"]),
]
STATE_FUNCTIONS = [
    ("_build_turbid_state_optix", ["arg0", "arg1", "arg2"]),
    ("_aggregate_turbid_state_optix", ["arg0", "arg1", "arg2", "arg3", "arg4"]),
    ("_debug_turbid_state_residency_optix", ["arg0"]),
    ("_test_turbid_weighted_reduction_optix", ["arg0", "arg1", "arg2"]),
]
FIELD_FUNCTIONS = [
    ("_build_turbid_field_optix", ["arg0", "arg1", "arg2", "arg3"]),
    ("_lookup_turbid_field_optix", ["manager", "token", "positions", "normals", "kind", "owner_ids=None",
                                    "medium_ids=None", "resolved_alias_medium_ids=None"]),
    ("_debug_turbid_field_optix", ["arg0", "arg1"]),
    ("_debug_turbid_field_residency_optix", ["arg0"]),
    ("_build_turbid_thermal_source_optix", ["arg0", "arg1", "arg2", "arg3", "arg4"]),
    ("_build_turbid_sif_source_optix", ["arg0", "arg1", "arg2", "arg3", "arg4", "arg5", "arg6"]),
]
SAMPLES_FUNCTION = ("_debug_turbid_samples_optix", ["context", "scene", "ptx_path", "request", "quality", "seed",
                                                    "sample_budget=0", "max_candidates=0"])


def in_module_order(q, names):
    order = list(vars(q))
    return [order.index(n) for n in names] == sorted(order.index(n) for n in names)


ALL = DOMAIN_FUNCTIONS + STATE_FUNCTIONS + FIELD_FUNCTIONS + [SAMPLES_FUNCTION]


@pytest.mark.parametrize("name, params", ALL, ids=[n for n, _ in ALL])
def test_signature_without_docstring(q, name, params):
    fn = getattr(q, name)
    assert parameters(fn, method=False) == params
    assert "\n\n" not in fn.__doc__.strip()  # the generated signature only


def test_each_family_follows_its_cpu_twin_in_registration_order(q):
    for family in (DOMAIN_FUNCTIONS, STATE_FUNCTIONS, FIELD_FUNCTIONS):
        optix = [n for n, _ in family]
        embree = [n.replace("_optix", "_embree") for n in optix]
        assert in_module_order(q, embree + optix)
    assert in_module_order(q, ["_debug_turbid_scene_relations_optix", "_build_turbid_state_embree",
                               "_debug_turbid_state_residency_optix", "_build_turbid_field_embree",
                               "_build_turbid_sif_source_optix", "__version__"])


def test_sampling_debug_entry_comes_before_device_info_which_ends_the_optix_functions(q):
    assert in_module_order(q, ["Simulator", "assemble_sif_source_optix", "_debug_turbid_samples_optix",
                               "device_info", "make_ground_plane", "make_sphere", "make_cylinder", "HAS_EMBREE"])
    names = list(vars(q))
    assert names.index("device_info") == names.index("_debug_turbid_samples_optix") + 1


@pytest.mark.parametrize("name, params", ALL, ids=[n for n, _ in ALL])
def test_a_scene_of_another_backend_is_refused_before_any_body_runs(q, name, params):
    cpu = q.EmbreeSceneManager()
    fn = getattr(q, name)
    # Every required argument in place, the scene (and context) a CPU scene.
    required = [p for p in params if "=" not in p]
    args = []
    for p in required:
        if p in ("scene", "manager", "context", "arg0"):
            args.append(cpu)
        else:
            args.append({"config": {}, "request": {}, "descriptions": [], "artifact": "x", "ptx_path": "x",
                         "domain_id": 1, "quality": "preview", "seed": 1, "token": {}, "positions": [[0.0, 0, 0]],
                         "normals": [[0.0, 0, 1]], "kind": "source"}.get(p, 1))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(*args)


def test_sampling_kernel_is_installed_beside_the_module(q):
    path = os.path.join(os.path.dirname(q.__file__), "ptx", "turbid_sampling.ptx")
    with open(path) as f:
        text = f.read()
    entry = re.search(r"\.visible \.entry turbidSamplingCandidates\(([^)]*)\)", text)
    assert entry is not None
    widths = [int(w) for w in re.findall(r"\.param \.[a-z]+(\d+) turbidSamplingCandidates_param_\d+", entry.group(1))]
    assert widths == [64] + [32] * 12 + [64] * 4
