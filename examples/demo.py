"""Demo: prints the engine's identity."""
from qaro3d import qaro_gpu


def main() -> None:
    print(qaro_gpu.__doc__)
    print("version", qaro_gpu.__version__)
    print("HAS_EMBREE", qaro_gpu.HAS_EMBREE, "HAS_VULKAN", qaro_gpu.HAS_VULKAN, "HAS_OPTIX", qaro_gpu.HAS_OPTIX)


if __name__ == "__main__":
    main()
