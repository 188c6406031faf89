// Ray generation of the forward photon run, for the plain scene and for a
// scene with optical turbid media. No photon is traced yet: the photon walk of
// the CPU renderer takes this place.
#include "optix/programs/photon_launch.cuh"

extern "C" __global__ void __raygen__forward() { qaro::optix::programs::launch_photon(); }

extern "C" __global__ void __raygen__forward_turbid() { qaro::optix::programs::launch_photon(); }
