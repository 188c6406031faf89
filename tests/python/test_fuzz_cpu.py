"""Seeded fuzzing of the CPU entry points with malformed values, each seed in
its own child process: no crash (a signal ends the child), no hang (a time
limit) and no non-finite value returned as a result."""
from fuzz_children import fuzz_failures


def test_malformed_calls_never_crash_hang_or_return_non_finite_values():
    failures = fuzz_failures("fuzz_cpu_calls.py", seeds=range(8), calls=300, time_limit=50)
    assert not failures, "\n".join(failures)
