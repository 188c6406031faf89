"""Seeded fuzzing of the CPU entry points with malformed values, each seed in
its own child process: no crash (a signal ends the child), no hang (a time
limit) and no non-finite value returned as a result."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = range(8)
CALLS = 300
TIME_LIMIT = 50  # seconds for all children together


def test_malformed_calls_never_crash_hang_or_return_non_finite_values():
    children = {seed: subprocess.Popen([sys.executable, os.path.join(HERE, "fuzz_cpu_calls.py"), str(seed),
                                        str(CALLS)], cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True) for seed in SEEDS}
    failures = []
    for seed, child in children.items():
        try:
            out, err = child.communicate(timeout=TIME_LIMIT)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            failures.append(f"seed {seed}: no answer within {TIME_LIMIT} s (hang?)")
            continue
        lines = out.splitlines()
        if child.returncode != 0:
            failures.append(f"seed {seed}: child ended with {child.returncode}: {err[-2000:]}")
        elif f"done {CALLS}" not in lines:
            failures.append(f"seed {seed}: child did not finish")
        failures += [f"seed {seed}: {line}" for line in lines if line.startswith("bad:")]
    assert not failures, "\n".join(failures)
