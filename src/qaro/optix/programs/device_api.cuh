#pragma once
// The OptiX device API the programs call. nvcc builds them against the OptiX
// SDK's own header; a build that names another header providing the same
// calls in QARO_OPTIX_DEVICE_API_HEADER uses that one instead (the C++ tests
// run the programs on the CPU that way).
#if defined(QARO_OPTIX_DEVICE_API_HEADER)
#include QARO_OPTIX_DEVICE_API_HEADER
#else
#include <optix.h>
#endif

#include <cstdint>

#if defined(__CUDACC__)
#define QARO_DEVICE __device__ __forceinline__
#else
#define QARO_DEVICE inline
#endif

namespace qaro::optix::programs {

// A device buffer of the launch record or the scene record, by its address.
template <typename T>
QARO_DEVICE T* device_array(uint64_t address) {
    return reinterpret_cast<T*>(address);
}

}  // namespace qaro::optix::programs
