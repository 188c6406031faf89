import pytest

from qaro3d import qaro_gpu


@pytest.fixture(scope="session")
def q():
    return qaro_gpu


@pytest.fixture(scope="session")
def vk_context(q):
    from vulkan_support import open_context
    return open_context(q)


@pytest.fixture
def build(q, request):
    """build(kind, description): the description built by cross_backend_scenes'
    cpu_scene or vulkan_scene (which opens the Vulkan context only when asked)."""
    from cross_backend_scenes import cpu_scene
    from vulkan_support import TRACE_SHADER

    def make(kind, description):
        if kind is cpu_scene:
            return cpu_scene(q, description)
        return kind(q, request.getfixturevalue("vk_context"), TRACE_SHADER, description)
    return make
