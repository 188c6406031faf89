#pragma once
// One device allocation of the OptiX scene and the ways the scene replaces it.
// Replacing allocates and fills the new array before the old one is released, so
// a failed allocation or copy leaves the previous array (and what reads it) intact.
#include <cstddef>
#include <vector>

#include "optix/device_api.hpp"

namespace qaro::optix {

struct DeviceArray {
    DevicePtr ptr = 0;
    size_t bytes = 0;
};

// Releases without a check and forgets the address.
void release_device_array(const DeviceApi& api, DeviceArray& array);
// Releases through check_cuda_status with `label`.
void release_device_array_checked(const DeviceApi& api, DeviceArray& array, const char* label);

// A new array holding `bytes` of `data` (none for 0 bytes) replaces `array`.
void replace_device_array(const DeviceApi& api, DeviceArray& array, const void* data, size_t bytes,
                          const char* alloc_label, const char* upload_label);

// Overwrites `array` in place when it already has `bytes`, else replaces it.
void write_device_array(const DeviceApi& api, DeviceArray& array, const void* data, size_t bytes,
                        const char* alloc_label, const char* upload_label);

template <typename T>
void replace_device_array(const DeviceApi& api, DeviceArray& array, const std::vector<T>& values,
                          const char* alloc_label, const char* upload_label) {
    replace_device_array(api, array, values.data(), values.size() * sizeof(T), alloc_label, upload_label);
}

}  // namespace qaro::optix
