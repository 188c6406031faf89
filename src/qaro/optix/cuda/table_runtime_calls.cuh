#pragma once
// The runtime calls every kernel launcher table carries besides its kernels.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

#include "optix/optix_host_api.hpp"

namespace qaro::optix::table_calls {

inline int device_synchronize() { return static_cast<int>(cudaDeviceSynchronize()); }

inline int zero_fill(DevicePtr ptr, size_t bytes) {
    if (bytes == 0) return 0;
    return static_cast<int>(cudaMemset(reinterpret_cast<void*>(static_cast<uintptr_t>(ptr)), 0, bytes));
}

}  // namespace qaro::optix::table_calls
