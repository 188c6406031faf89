// Closest-hit program of the microwave pipelines (both records of a mesh slot).
#include "optix/programs/microwave_path.cuh"

extern "C" __global__ void __closesthit__mw_radiance() { qaro::optix::programs::record_microwave_hit(); }
