// Closest-hit programs of the main pipeline: hit records 2 x mesh + ray type.
#include "optix/programs/optix_tracer.cuh"

extern "C" __global__ void __closesthit__radiance() { qaro::optix::programs::record_closest_hit(); }

// Shadow rays skip closest hit; should one run, the ray is occluded.
extern "C" __global__ void __closesthit__shadow() { optixSetPayload_0(1u); }
