// Ray generation of the active microwave run: monostatic sigma0 per pixel.
#include "optix/programs/microwave_path.cuh"

extern "C" __global__ void __raygen__active_mw() { qaro::optix::programs::render_microwave_pixel(true); }
