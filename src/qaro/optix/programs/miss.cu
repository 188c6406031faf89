// Miss programs of the main pipeline: miss record = ray type.
#include "optix/programs/optix_tracer.cuh"

extern "C" __global__ void __miss__radiance() { qaro::optix::programs::record_radiance_miss(); }

// A shadow ray that meets nothing is not occluded.
extern "C" __global__ void __miss__shadow() { optixSetPayload_0(0u); }
