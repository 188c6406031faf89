"""Shared pieces of the Vulkan tests: the per-test timeout (a hung fence fails the
test run instead of blocking it), the installed trace shader and one device
context per session. The tests run on the machine's real device (Mesa's lavapipe
in CI) and fail, never skip, when no compatible device exists."""
import os

import pytest

import qaro3d

# The thread method also stops a test blocked inside native code.
VULKAN_TIMEOUT = pytest.mark.timeout(120, method="thread")

SHADER_DIR = os.path.join(os.path.dirname(qaro3d.__file__), "shaders")
TRACE_SHADER = os.path.join(SHADER_DIR, "trace.spv")


def open_context(q):
    try:
        return q.VulkanContext(0)
    except RuntimeError as error:
        pytest.fail(f"no compatible Vulkan device (ray query and acceleration structures) is available: {error}")
