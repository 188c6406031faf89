import pytest

from qaro3d import qaro_gpu


@pytest.fixture(scope="session")
def q():
    return qaro_gpu
