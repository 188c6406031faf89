"""Passive-source contract: how a reflected-solar, thermal or SIF source value
becomes a radiance, with its reserved modes and value checks."""
import math

import pytest

SOURCE_MODES = [  # (mode, values, source_mode, radiance)
    (0, (2.5, 0.0, 0.0), "reflected_solar", 2.5),
    (1, (0.0, math.pi * 100.0, 0.0), "thermal", 100.0),
    (2, (0.0, 0.0, 0.75), "sif", 0.75),
    (2, (0.0, 0.0, 0.0), "sif", 0.0),
]

REFUSALS = [  # (mode, values, message)
    (3, (float("nan"), 0.0, 0.0), "reserved passive source mode"),
    (-1, (1.0, 1.0, 1.0), "reserved passive source mode"),
    (0, (2.5, float("nan"), 0.0), "passive source values must be finite and non-negative"),
    (2, (0.0, 0.0, -1.0), "passive source values must be finite and non-negative"),
]


def check_source_mode(evaluate, backend, mode, values, name, radiance):
    d = evaluate(mode, *values)
    assert list(d) == ["backend", "workflow", "executor", "native", "source_mode", "radiance"]
    assert d["backend"] == backend and d["workflow"] == "passive_source_evaluation"
    assert d["executor"] == f"{backend}.cpp.passive_source_contract" and d["native"] is True
    assert d["source_mode"] == name
    assert d["radiance"] == pytest.approx(radiance, rel=1e-6)


@pytest.mark.parametrize("mode, values, name, radiance", SOURCE_MODES)
def test_source_modes(q, mode, values, name, radiance):
    scene = q.EmbreeSceneManager()
    check_source_mode(lambda *a: q._test_passive_source_contract_embree(scene, *a), "embree", mode, values, name,
                      radiance)


@pytest.mark.parametrize("mode, values, message", REFUSALS)
def test_refusals(q, mode, values, message):
    with pytest.raises(ValueError, match=message):
        q._test_passive_source_contract_embree(q.EmbreeSceneManager(), mode, *values)
