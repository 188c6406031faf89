"""Seeded fuzzing of the Vulkan entry points (runs, setters, process functions)
and of the CPU and Vulkan scenes' Turbid entry points with malformed values,
each seed in its own child process: no crash, no hang, no non-finite value
returned as a result, a scene that renders as before after a refused setter
and Turbid residency reports unchanged by a refused Vulkan Turbid call."""
from fuzz_children import fuzz_failures


def test_malformed_vulkan_calls_never_crash_hang_or_return_non_finite_values():
    failures = fuzz_failures("fuzz_vulkan_calls.py", seeds=range(3), calls=40, time_limit=120)
    assert not failures, "\n".join(failures)


def test_malformed_turbid_calls_never_crash_hang_or_return_non_finite_values():
    failures = fuzz_failures("fuzz_turbid_calls.py", seeds=range(4), calls=150, time_limit=60)
    assert not failures, "\n".join(failures)


def test_malformed_vulkan_turbid_calls_never_crash_hang_return_non_finite_values_or_change_the_scene():
    failures = fuzz_failures("fuzz_vulkan_turbid_calls.py", seeds=range(3), calls=100, time_limit=120)
    assert not failures, "\n".join(failures)
