// Ray generation of the forward photon run, for the plain scene and for a
// scene with optical turbid media.
#include "optix/programs/photon_launch.cuh"

extern "C" __global__ void __raygen__forward() { qaro::optix::programs::trace_forward_photon(false); }

extern "C" __global__ void __raygen__forward_turbid() { qaro::optix::programs::trace_forward_photon(true); }
