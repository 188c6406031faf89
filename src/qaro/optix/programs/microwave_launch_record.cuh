#pragma once
// The launch record the microwave programs read: the variable "params" their
// pipelines name, read through microwave_params().
#include "optix/microwave_launch_params.hpp"
#include "optix/programs/device_api.cuh"

#if defined(__CUDACC__)
// Plain bytes on the device: the record's camera carries default initialisers,
// which a __constant__ variable may not have. The host fills all 280 bytes.
struct alignas(16) MicrowaveLaunchParamsBytes {
    unsigned char bytes[sizeof(qaro::MicrowaveLaunchParams)];
};
extern "C" {
__constant__ MicrowaveLaunchParamsBytes params;
}

namespace qaro::optix::programs {
QARO_DEVICE const MicrowaveLaunchParams& microwave_params() {
    return *reinterpret_cast<const MicrowaveLaunchParams*>(&params);
}
}  // namespace qaro::optix::programs
#else
// Host builds of the programs link into one executable with the other
// pipelines' programs: the microwave record is a variable of its own there.
inline qaro::MicrowaveLaunchParams microwave_launch_record{};

namespace qaro::optix::programs {
inline const MicrowaveLaunchParams& microwave_params() { return microwave_launch_record; }
}  // namespace qaro::optix::programs
#endif
