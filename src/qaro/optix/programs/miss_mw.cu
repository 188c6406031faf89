// Miss program of the microwave pipelines; its record holds the background.
#include "optix/programs/microwave_path.cuh"

extern "C" __global__ void __miss__mw_radiance() { qaro::optix::programs::record_microwave_miss(); }
