// Ray generation of the flux run. No photon is traced yet: the photon walk of
// the CPU renderer takes this place.
#include "optix/programs/photon_launch.cuh"

extern "C" __global__ void __raygen__flux() { qaro::optix::programs::launch_photon(); }
