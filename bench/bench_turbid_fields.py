"""Turbid field lookups per second and the cost a resident field adds to a
media-aware camera run.

The field and the camera run are native host code measured in
bench/turbid_field_lookups.cpp (built with the tests); this script runs it.

Run: .venv/bin/python bench/bench_turbid_fields.py [--samples 4096] [--threads 0]
"""
import argparse
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
BINARY = HERE.parent / "build" / "cp313-cp313-linux_x86_64" / "bench" / "turbid_field_lookups"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=4096)
    parser.add_argument("--queries", type=int, default=5000)
    parser.add_argument("--pixels", type=int, default=16)
    parser.add_argument("--spp", type=int, default=4)
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    if not BINARY.exists():
        sys.exit(f"{BINARY} is missing: run `make build` first (it is built with the tests)")
    options = [x for key, value in vars(args).items() for x in (f"--{key}", str(value))]
    subprocess.run([str(BINARY)] + options, check=True)


if __name__ == "__main__":
    main()
