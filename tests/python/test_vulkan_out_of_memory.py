"""Running out of memory while a Vulkan run allocates or uploads its buffers
ends in MemoryError, not in a crash, and the scene runs on. (Left out of the
sanitizer build, whose allocator reserves far more address space.)"""
import os
import subprocess
import sys
import textwrap

from vulkan_support import VULKAN_TIMEOUT

pytestmark = VULKAN_TIMEOUT

OUT_OF_MEMORY = textwrap.dedent("""
    import resource, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from cross_backend_scenes import SceneDescription, vulkan_scene
    from vulkan_support import TRACE_SHADER
    from qaro3d import qaro_gpu as q
    s = vulkan_scene(q, q.VulkanContext(0), TRACE_SHADER, SceneDescription())
    small = s.simulate_forward_radiation(2, 2, np.float32([-1, 1, 2, 4]), 2000, 1, True, 0.7, 4, 3, 0)["grid"]
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    for gib in {limits!r}:
        resource.setrlimit(resource.RLIMIT_AS, (int(gib * 2**30), hard))
        try:
            s.simulate_forward_radiation(2, 10**7, np.float32([-1, 1, 2, 4]), 2000, 1, True, 0.7, 4, 3, 0)
            print("finished", gib, flush=True)
        except MemoryError as error:
            print("MemoryError", gib, error, flush=True)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        again = s.simulate_forward_radiation(2, 2, np.float32([-1, 1, 2, 4]), 2000, 1, True, 0.7, 4, 3, 0)["grid"]
        print("usable", gib, bool(np.array_equal(again, small)), flush=True)
""")


def test_running_out_of_memory_raises_memory_error():
    """Under an address-space limit the driver's own mapping of a 1.4 GB buffer
    fails (at 4 GiB it reported success and the copy crashed); other limits fail
    in other allocations. Each ends in MemoryError, and the scene runs on."""
    tests = os.path.dirname(os.path.abspath(__file__))
    limits = [3.0, 4.0, 4.5]
    child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY.format(tests=tests, limits=limits)],
                           capture_output=True, text=True, timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.splitlines()
    for gib in limits:
        assert any(line.startswith(f"MemoryError {gib}") for line in lines), child.stdout
        assert f"usable {gib} True" in lines, child.stdout
