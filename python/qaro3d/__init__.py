"""qaro3d: three-dimensional radiative transfer for remote sensing."""
from . import qaro_gpu

__all__ = ["qaro_gpu"]
__version__ = qaro_gpu.__version__
