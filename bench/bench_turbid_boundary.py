"""Closed-boundary validation of Turbid owners: time on closed spheres of about
1e3 to 1e5 triangles and how the cost grows with the triangle count.

The validation is host code without a Python entry of its own, so the timing
runs in bench/turbid_boundary_validation.cpp (built with the tests); this script
runs it and prints its table.

Run: .venv/bin/python bench/bench_turbid_boundary.py [--repeats 3]
"""
import argparse
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
BINARY = HERE.parent / "build" / "cp313-cp313-linux_x86_64" / "bench" / "turbid_boundary_validation"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if not BINARY.exists():
        sys.exit(f"{BINARY} is missing: run `make build` first (it is built with the tests)")
    subprocess.run([str(BINARY), "--repeats", str(args.repeats)], check=True)


if __name__ == "__main__":
    main()
