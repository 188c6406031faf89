#pragma once
// Device arrays of the element processes: each owns one allocation for the
// length of a call (or of a workspace) and releases it on every exit, failures
// included. CUDA failures read "<label>: <CUDA error text>".
#include <cstddef>
#include <cstdint>
#include <vector>

#include "optix/device_api.hpp"

namespace qaro::optix {

// Throws std::runtime_error "<label>: <error text>" for a non-zero code.
void check_cuda(const DeviceApi& api, int code, const char* label);

class ProcessDeviceArray {
public:
    // `bytes` of device memory (none for 0 bytes), allocated under `label`.
    ProcessDeviceArray(const DeviceApi& api, size_t bytes, const char* label);
    ~ProcessDeviceArray();
    ProcessDeviceArray(const ProcessDeviceArray&) = delete;
    ProcessDeviceArray& operator=(const ProcessDeviceArray&) = delete;

    DevicePtr ptr() const { return ptr_; }
    size_t bytes() const { return bytes_; }
    template <typename T>
    T* as() const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(ptr_));
    }

    // Fills the whole array from `data`, which must hold at least bytes()
    // (std::invalid_argument otherwise).
    void upload(const void* data, size_t bytes, const char* label) const;
    // Copies min(bytes(), `bytes`) to the host.
    void download(void* data, size_t bytes, const char* label) const;

    template <typename T>
    void upload(const std::vector<T>& values, const char* label) const {
        upload(values.data(), values.size() * sizeof(T), label);
    }
    template <typename T>
    std::vector<T> download_vector(size_t count, const char* label) const {
        std::vector<T> values(count);
        download(values.data(), count * sizeof(T), label);
        return values;
    }

private:
    const DeviceApi* api_;
    DevicePtr ptr_ = 0;
    size_t bytes_ = 0;
};

}  // namespace qaro::optix
