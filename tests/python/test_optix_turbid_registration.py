"""The OptiX Turbid functions, the passive-source hook and the joint solve
beyond their signatures (which the registration table checks): a scene or
context of another backend is refused before any body runs, a None context or
scene of the sampling debug entry is named, and the sampling kernel is
installed beside the module. Their bodies run in the C++ tests on a stand-in
CUDA runtime; no NVIDIA driver exists here."""
import os
import re

import pytest

import registration_table as table

TURBID_OPTIX = [e for e in table.MODULE
                if e.name.endswith("_optix") and e.name not in table.NOT_BUILT_YET
                and ("turbid" in e.name or e.name in ("_test_passive_source_contract_optix",
                                                      "_execute_joint_thermo_physiology_optix"))]

# A value of the right kind for each named parameter; the scene and context slots get a CPU scene.
PLACEHOLDERS = {"config": {}, "request": {}, "descriptions": [], "artifact": "x.ptx", "ptx_path": "x.ptx",
                "domain_id": 1, "quality": "preview", "seed": 1, "token": {}, "positions": [[0.0, 0.0, 0.0]],
                "normals": [[0.0, 0.0, 1.0]], "kind": "source"}


def required_parameters(entry):
    return [p.strip() for p in entry.params.split(",") if p.strip() and "=" not in p]


def test_every_optix_turbid_function_is_registered(q):
    assert len(TURBID_OPTIX) == 25
    for e in TURBID_OPTIX:
        assert hasattr(q, e.name)


@pytest.mark.parametrize("entry", TURBID_OPTIX, ids=[e.name for e in TURBID_OPTIX])
def test_a_scene_of_another_backend_is_refused_before_any_body_runs(q, entry):
    cpu = q.EmbreeSceneManager()
    args = [cpu if p in ("scene", "manager", "context", "arg0") else PLACEHOLDERS.get(p, 1)
            for p in required_parameters(entry)]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(q, entry.name)(*args)


def test_sampling_debug_entry_names_a_missing_context_or_scene(q):
    with pytest.raises(RuntimeError, match="^_debug_turbid_samples_optix needs an OptiXContext, not None$"):
        q._debug_turbid_samples_optix(None, None, "x.ptx", {}, "preview", 1)


def test_sampling_kernel_is_installed_beside_the_module(q):
    path = os.path.join(os.path.dirname(q.__file__), "ptx", "turbid_sampling.ptx")
    with open(path) as f:
        text = f.read()
    entry = re.search(r"\.visible \.entry turbidSamplingCandidates\(([^)]*)\)", text)
    assert entry is not None
    widths = [int(w) for w in re.findall(r"\.param \.[a-z]+(\d+) turbidSamplingCandidates_param_\d+",
                                         entry.group(1))]
    assert widths == [64] + [32] * 12 + [64] * 4
