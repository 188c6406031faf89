/*
 * Frees, replaces or overwrites one device allocation through the DeviceApi table.
 * write_device_array reuses the allocation when the byte count matches and otherwise goes to
 * replace_device_array, which builds the new array aside and swaps it in.
 */
#include "optix/device_arrays.hpp"

#include <utility>

#include "optix/device_checks.hpp"

namespace qaro::optix {

void release_device_array(const DeviceApi& api, DeviceArray& array) {
    if (array.ptr != 0) api.free(array.ptr);
    array = DeviceArray{};
}

void release_device_array_checked(const DeviceApi& api, DeviceArray& array, const char* label) {
    // Cleared before the free is checked, so a throw cannot leave an address that a later release
    // would free again.
    const DevicePtr ptr = array.ptr;
    array = DeviceArray{};
    if (ptr != 0) check_cuda_status(api, api.free(ptr), label);
}

void replace_device_array(const DeviceApi& api, DeviceArray& array, const void* data, size_t bytes,
                          const char* alloc_label, const char* upload_label) {
    DeviceArray fresh;
    if (bytes > 0) {
        check_cuda_status(api, api.malloc(&fresh.ptr, bytes), alloc_label);
        fresh.bytes = bytes;
        const int copied = api.copy_to_device(fresh.ptr, data, bytes);
        if (copied != 0) {
            release_device_array(api, fresh);
            check_cuda_status(api, copied, upload_label);
        }
    }
    // After the swap `fresh` holds the old array, or nothing on first use.
    std::swap(array, fresh);
    release_device_array(api, fresh);
}

void write_device_array(const DeviceApi& api, DeviceArray& array, const void* data, size_t bytes,
                        const char* alloc_label, const char* upload_label) {
    if (bytes > 0 && array.ptr != 0 && array.bytes == bytes) {
        check_cuda_status(api, api.copy_to_device(array.ptr, data, bytes), upload_label);
        return;
    }
    replace_device_array(api, array, data, bytes, alloc_label, upload_label);
}

}  // namespace qaro::optix
