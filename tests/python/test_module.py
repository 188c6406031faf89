import importlib
import subprocess
import sys

from qaro3d import qaro_gpu


def test_identity_and_flags(q):
    assert q.__doc__ == "QARO - multi-backend 3D Radiative Transfer Model"
    assert q.__version__ == "3.0.0rc1"
    assert q.HAS_VULKAN is True and q.HAS_OPTIX is True and q.HAS_EMBREE is True
    assert q.TURBID_MAX_SAMPLE_BUDGET == 4194303


def test_second_import_reuses_registered_module(q):
    name = q.__name__
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is q


def test_import_needs_no_gpu_driver():
    # A fresh interpreter with no NVIDIA driver on this machine imports cleanly.
    out = subprocess.run([sys.executable, "-c", "from qaro3d import qaro_gpu; print(qaro_gpu.HAS_OPTIX)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_no_name_registered_twice(q):
    names = [n for n in dir(q) if not n.startswith("__")]
    assert len(names) == len(set(names))
