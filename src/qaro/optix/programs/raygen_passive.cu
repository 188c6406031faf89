// Ray generation of the passive microwave run: brightness temperatures per pixel.
#include "optix/programs/microwave_path.cuh"

extern "C" __global__ void __raygen__passive_mw() { qaro::optix::programs::render_microwave_pixel(false); }
