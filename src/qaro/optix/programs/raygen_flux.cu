// Ray generation of the flux run.
#include "optix/programs/photon_launch.cuh"

extern "C" __global__ void __raygen__flux() { qaro::optix::programs::trace_flux_photon(); }
