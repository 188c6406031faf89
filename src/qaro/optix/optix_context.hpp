#pragma once
// One CUDA device, one stream on it and one OptiX device context with a log
// callback. Scenes and simulators hold a reference to it and make every CUDA and
// OptiX call through its device-call table, stream and device context.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "optix/device_api.hpp"

namespace qaro {

class OptiXContext {
public:
    explicit OptiXContext(int device);
    // The same steps on another platform (the C++ tests' stand-ins for CUDA and the driver).
    OptiXContext(int device, const optix::DevicePlatform& platform);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    std::string device_name() const { return device_name_; }
    uint64_t total_vram_mb() const { return total_global_mem >> 20; }
    // Free memory at the moment of the call; 0 when the query fails.
    uint64_t free_vram_mb() const;
    int32_t compute_capability_major() const { return compute_capability_major_; }
    int32_t compute_capability_minor() const { return compute_capability_minor_; }

    optix::OptixDeviceContext optix_context() const { return context; }
    optix::CudaStream stream_handle() const { return stream; }
    int32_t device_id() const { return device; }
    const optix::DeviceApi& api() const { return *api_; }
    const optix::TurbidKernels& turbid_kernels() const { return *turbid_; }

private:
    void release();

    optix::OptixDeviceContext context = nullptr;
    optix::CudaStream stream = nullptr;
    int32_t device = 0;
    std::string device_name_;
    uint64_t total_global_mem = 0;
    int32_t compute_capability_major_ = 0;
    int32_t compute_capability_minor_ = 0;
    const optix::DeviceApi* api_;
    const optix::TurbidKernels* turbid_;
};

namespace optix {

// The device context's log callback: fatal (1) and error (2) messages go to the
// standard error stream as "[OptiX][tag] message"; warnings and chatter are dropped.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void* data);
// The same filter writing to `out`; true when a line was written.
bool write_optix_log_line(std::ostream& out, unsigned int level, const char* tag, const char* message);

}  // namespace optix
}  // namespace qaro
