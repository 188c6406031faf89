/*
 * Turns failing CUDA and OptiX status codes into std::runtime_error, building the text only on
 * failure.
 */
#include "optix/device_checks.hpp"

#include <stdexcept>
#include <string>

namespace qaro::optix {

void check_cuda_status(const DeviceApi& api, int code, const char* what) {
    if (code != 0) throw std::runtime_error(std::string("CUDA: ") + what + " - " + api.error_string(code));
}

void check_optix(OptixResult code, const char* what) {
    if (code != kOptixSuccess)
        throw std::runtime_error(std::string("OptiX: ") + what + " (" + std::to_string(code) + ")");
}

void device_alloc_or_throw(const DeviceApi& api, DevicePtr* ptr, size_t bytes, const char* what) {
    // Leaves *ptr as it was, so a caller that may pass 0 bytes has to initialise it.
    if (bytes == 0) return;
    if (api.malloc(ptr, bytes) != 0) throw std::runtime_error(what);
}

}  // namespace qaro::optix
