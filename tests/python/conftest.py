import pytest

from qaro3d import qaro_gpu


@pytest.fixture(scope="session")
def q():
    return qaro_gpu


@pytest.fixture(scope="session")
def vk_context(q):
    from vulkan_support import open_context
    return open_context(q)
