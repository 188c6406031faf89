"""CPU Turbid processes: leaf-area samples per second of the radiation transport
and element iterations per second of the joint thermo-physiology solve, on one
core and on all cores.

The timing runs in bench/turbid_process_rates.cpp (built with the tests) on a
crown scene built natively; this script runs it and prints its table.

Run: .venv/bin/python bench/bench_turbid_processes.py [--samples 20000] [--grid 96] [--repeats 3]
"""
import argparse
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
BINARY = HERE.parent / "build" / "cp313-cp313-linux_x86_64" / "bench" / "turbid_process_rates"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--grid", type=int, default=96)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if not BINARY.exists():
        sys.exit(f"{BINARY} is missing: run `make build` first (it is built with the tests)")
    subprocess.run([str(BINARY), "--samples", str(args.samples), "--grid", str(args.grid), "--repeats", str(args.repeats)], check=True)


if __name__ == "__main__":
    main()
