#pragma once
// The launch record every program of the main, flux and lidar pipelines reads:
// the variable "params" the pipelines name, read through launch_params().
#include "optix/launch_params.hpp"
#include "optix/programs/device_api.cuh"

#if defined(__CUDACC__)
// Plain bytes on the device: the record's members carry default initialisers,
// which a __constant__ variable may not have. The host fills all 1528 bytes.
struct alignas(16) LaunchParamsBytes {
    unsigned char bytes[sizeof(qaro::LaunchParams)];
};
extern "C" {
__constant__ LaunchParamsBytes params;
}

namespace qaro::optix::programs {
QARO_DEVICE const LaunchParams& launch_params() { return *reinterpret_cast<const LaunchParams*>(&params); }
}  // namespace qaro::optix::programs
#else
// Host builds of the programs share one record, which the caller fills before
// each launch.
inline qaro::LaunchParams params{};

namespace qaro::optix::programs {
inline const LaunchParams& launch_params() { return params; }
}  // namespace qaro::optix::programs
#endif
