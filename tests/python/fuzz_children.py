"""Runs a fuzz script (SCRIPT SEED CALLS) once per seed, each in its own child
process, all at once, and collects what went wrong: a child ended by a signal
or an error (a crash), no answer within the time limit (a hang), or the
script's "bad: ..." lines (a non-finite value returned as a result)."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def fuzz_failures(script, seeds, calls, time_limit):
    children = {seed: subprocess.Popen([sys.executable, os.path.join(HERE, script), str(seed), str(calls)],
                                       cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for seed in seeds}
    failures = []
    for seed, child in children.items():
        try:
            out, err = child.communicate(timeout=time_limit)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            failures.append(f"{script} seed {seed}: no answer within {time_limit} s (hang?)")
            continue
        lines = out.splitlines()
        if child.returncode != 0:
            failures.append(f"{script} seed {seed}: child ended with {child.returncode}: {err[-2000:]}")
        elif f"done {calls}" not in lines:
            failures.append(f"{script} seed {seed}: child did not finish")
        failures += [f"{script} seed {seed}: {line}" for line in lines if line.startswith("bad:")]
    return failures
