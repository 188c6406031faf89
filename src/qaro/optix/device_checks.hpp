#pragma once
// The checks around every CUDA and OptiX call of the OptiX scene:
// "CUDA: " label " - " error text, "OptiX: " label " (" code ")".
#include <cstddef>

#include "optix/device_api.hpp"

namespace qaro::optix {

void check_cuda_status(const DeviceApi& api, int code, const char* what);
void check_optix(OptixResult code, const char* what);
// Nothing for 0 bytes; otherwise allocates into *ptr and throws exactly `what` on failure.
void device_alloc_or_throw(const DeviceApi& api, DevicePtr* ptr, size_t bytes, const char* what);

}  // namespace qaro::optix
