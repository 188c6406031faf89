// Device count through the statically linked CUDA runtime; 0 when no driver or
// device is present, so callers can raise their own clear error.
#include <cuda_runtime.h>

#include "optix/cuda/runtime_probe.hpp"

namespace qaro::optix {

int cuda_device_count() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        return 0;
    }
    return count;
}

}  // namespace qaro::optix
