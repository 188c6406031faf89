#pragma once
// Scratch device memory of one CUDA Turbid launcher call. Every failure of a
// launcher throws "<prefix><label> failed: <CUDA error text>"; the scratch
// buffers are released in reverse order of allocation on every exit, so a
// failed call leaves nothing behind (the caller's output buffers are its own).
#include <cstddef>
#include <string>
#include <vector>

#include "optix/device_api.hpp"

namespace qaro::optix {

// Throws std::runtime_error prefix + what + " failed: " + error text for a non-zero code.
void check_turbid_cuda(const DeviceApi& api, int code, const char* prefix, const char* what);

class TurbidScratch {
public:
    TurbidScratch(const DeviceApi& api, const char* prefix) : api_(api), prefix_(prefix) {}
    ~TurbidScratch();
    TurbidScratch(const TurbidScratch&) = delete;
    TurbidScratch& operator=(const TurbidScratch&) = delete;

    // A new buffer of `bytes` (label "cudaMalloc" unless given).
    DevicePtr alloc(size_t bytes, const char* label = "cudaMalloc");
    // A new buffer holding `bytes` of `data`.
    DevicePtr upload(const void* data, size_t bytes, const char* label, const char* alloc_label = "cudaMalloc");
    void copy_to_device(DevicePtr dst, const void* data, size_t bytes, const char* label);
    void copy_to_host(void* dst, DevicePtr src, size_t bytes, const char* label);
    void check(int code, const char* what) const { check_turbid_cuda(api_, code, prefix_, what); }

    template <typename T>
    DevicePtr upload(const std::vector<T>& values, const char* label) {
        return upload(values.data(), values.size() * sizeof(T), label);
    }

private:
    const DeviceApi& api_;
    const char* prefix_;
    std::vector<DevicePtr> buffers_;
};

template <typename T>
T* device_pointer(DevicePtr p) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(p));
}

}  // namespace qaro::optix
