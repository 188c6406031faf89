/*
 * Ties one device allocation to the lifetime of a host object and turns failing CUDA codes into
 * exceptions. Uploads must cover the whole array, while downloads may take a leading part.
 */
#include "optix/process_device_arrays.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qaro::optix {

void check_cuda(const DeviceApi& api, int code, const char* label) {
    if (code != 0) throw std::runtime_error(std::string(label) + ": " + api.error_string(code));
}

ProcessDeviceArray::ProcessDeviceArray(const DeviceApi& api, size_t bytes, const char* label) : api_(&api) {
    if (bytes == 0) return;
    DevicePtr p = 0;
    check_cuda(api, api.malloc(&p, bytes), label);
    // Stored only once the allocation has succeeded, so a non-zero ptr_ means there is memory to
    // free. The DeviceApi is kept by address and must outlive this object.
    ptr_ = p;
    bytes_ = bytes;
}

ProcessDeviceArray::~ProcessDeviceArray() {
    if (ptr_ != 0) api_->free(ptr_);
}

void ProcessDeviceArray::upload(const void* data, size_t bytes, const char* label) const {
    // A short host array would leave stale device values behind: refuse it.
    if (bytes < bytes_) throw std::invalid_argument(std::string(label) + ": host array shorter than device array");
    if (bytes_ == 0) return;
    check_cuda(*api_, api_->copy_to_device(ptr_, data, bytes_), label);
}

void ProcessDeviceArray::download(void* data, size_t bytes, const char* label) const {
    const size_t n = std::min(bytes, bytes_);
    if (n == 0) return;
    check_cuda(*api_, api_->copy_to_host(data, ptr_, n), label);
}

}  // namespace qaro::optix
