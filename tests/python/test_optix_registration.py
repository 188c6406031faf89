"""OptiX classes as Python sees them beyond the registration table
(registration_table.py): return types, the entries the class leaves out, and the
context's errors on a machine without an NVIDIA driver (the scene bodies run in
the C++ tests)."""
import re
import subprocess
import sys

import pytest

CONTEXT_ERRORS = re.compile(r"^(Failed to set CUDA device: .+|Failed to create CUDA stream"
                            r"|Failed to initialize OptiX \(code -?\d+\): .+"
                            r"|Failed to create OptiX device context: .+ \u2014 .+)$")


@pytest.mark.parametrize("name, returns", [
    ("get_instance_primitive_offsets", "numpy.typing.NDArray[numpy.int32]"),
    ("get_primitive_mat_ids", "numpy.typing.NDArray[numpy.int32]"),
    ("get_primitive_areas", "numpy.typing.NDArray[numpy.float32]"),
    ("instance_triangle_counts", "list[int]"),
    ("material_medium_ids", "list[int]"),
    ("band_wavelengths", "list[float]"),
    ("aabb", "tuple[tuple[float, float, float], tuple[float, float, float]]"),
])
def test_scene_manager_return_types(q, name, returns):
    assert getattr(q.SceneManager, name).__doc__.split("\n")[0].endswith("-> " + returns)


def test_scene_manager_has_no_cpu_only_entries(q):
    for name in ("get_primitive_emissivities", "primitive_geometry", "repetitive_config", "sensor_config",
                 "trace_closest"):
        assert not hasattr(q.SceneManager, name)


def context_or_error(q, *args, **kwargs):
    try:
        return q.OptiXContext(*args, **kwargs), None
    except RuntimeError as e:
        return None, str(e)


def test_context_construction_reports_the_missing_device(q):
    context, error = context_or_error(q)
    if context is None:
        assert CONTEXT_ERRORS.match(error), error
        assert context_or_error(q, device_id=0)[1] == error
        with pytest.raises(RuntimeError) as info:
            q.device_info()
        assert str(info.value) == error
    else:  # a machine with an NVIDIA driver
        info = q.device_info(0)
        assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
        assert info["total_vram_mb"] == context.total_vram_mb()


@pytest.mark.parametrize("call", [
    lambda q: q.OptiXContext(0.0),
    lambda q: q.device_info(0.5),
    lambda q: q.SceneManager(q.EmbreeSceneManager()),
    lambda q: q.SceneManager(context=None),
])
def test_argument_kinds_are_refused(q, call):
    with pytest.raises(TypeError):
        call(q)


def test_scene_manager_needs_a_context(q):
    with pytest.raises(RuntimeError, match="^SceneManager needs an OptiXContext, not None$"):
        q.SceneManager(None)


def test_fresh_interpreter_imports_and_refuses_the_context():
    code = ("from qaro3d import qaro_gpu as q\n"
            "try:\n    q.OptiXContext()\n    print('opened')\n"
            "except RuntimeError as e:\n    print('RuntimeError', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
    assert out == "opened" or CONTEXT_ERRORS.match(out.removeprefix("RuntimeError ")), out
