// Construction of an OptiX context: device, properties, stream, driver function
// table, device context. The first failing step throws; what earlier steps made
// is released before the exception leaves, since no destructor runs then.
#include "optix/optix_context.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include "optix/optix_loader.hpp"
#include "optix/turbid_kernels.hpp"

namespace qaro {

using namespace optix;

namespace optix {

// Returning false tells the caller that the level was filtered out. std::endl flushes, so a
// written line is not left in a buffer if the process then aborts.
bool write_optix_log_line(std::ostream& out, unsigned int level, const char* tag, const char* message) {
    if (level > 2) return false;
    out << "[OptiX][" << tag << "] " << message << std::endl;
    return true;
}

void optix_log_callback(unsigned int level, const char* tag, const char* message, void*) {
    write_optix_log_line(std::cerr, level, tag, message);
}

}  // namespace optix

OptiXContext::OptiXContext(int device_id) : OptiXContext(device_id, system_device_platform()) {}

// Keeps plain pointers to the platform's call tables, so those must outlive the context. A
// platform without turbid kernels gets the CUDA ones.
OptiXContext::OptiXContext(int device_id, const DevicePlatform& platform)
    : device(device_id),
      api_(platform.device),
      turbid_(platform.turbid != nullptr ? platform.turbid : &cuda_turbid_kernels()) {
    // Comes first because the stream and the OptiX context are created on the current device.
    const int set = api_->set_device(device);
    if (set != 0) throw std::runtime_error(std::string("Failed to set CUDA device: ") + api_->error_string(set));
    DeviceProperties props;
    api_->get_device_properties(device, &props);
    device_name_ = props.name;
    total_global_mem = props.total_global_mem;
    compute_capability_major_ = props.major;
    compute_capability_minor_ = props.minor;
    CudaStream created = nullptr;
    if (api_->stream_create(&created) != 0) throw std::runtime_error("Failed to create CUDA stream");
    stream = created;
    // From here on the stream exists, so a failure has to release it before the exception leaves.
    try {
        // Fills the global table through which the calls below are made, so it must precede
        // context creation.
        const OptixResult loaded = load_optix_function_table(*platform.loader, g_optixFunctionTable_118);
        if (loaded != kOptixSuccess) throw std::runtime_error(optix_init_failure_message(loaded));
        OptixDeviceContextOptions options;
        options.log_callback = &optix_log_callback;
        options.log_callback_data = nullptr;
        // Level 3 also lets warnings reach the callback, which then drops them.
        options.log_callback_level = 3;
        options.validation_mode = 0;
        OptixDeviceContext made = nullptr;
        // The null first argument selects the current CUDA context, which set_device established
        // above.
        const OptixResult code = g_optixFunctionTable_118.device_context_create(nullptr, &options, &made);
        if (code != kOptixSuccess)
            throw std::runtime_error(std::string("Failed to create OptiX device context: ") +
                                     optix_error_name(g_optixFunctionTable_118, code) + " \u2014 " +
                                     optix_error_string(g_optixFunctionTable_118, code));
        context = made;
    } catch (...) {
        release();
        throw;
    }
}

OptiXContext::~OptiXContext() { release(); }

// Serves both the destructor and a failed constructor, so each handle may still be null. The OptiX
// context goes before the stream, and clearing both handles makes a second call do nothing.
void OptiXContext::release() {
    if (context != nullptr && g_optixFunctionTable_118.device_context_destroy != nullptr)
        g_optixFunctionTable_118.device_context_destroy(context);
    context = nullptr;
    if (stream != nullptr) api_->stream_destroy(stream);
    stream = nullptr;
}

uint64_t OptiXContext::free_vram_mb() const {
    size_t free_bytes = 0, total_bytes = 0;
    if (api_->mem_get_info(&free_bytes, &total_bytes) != 0) return 0;
    // Shifting by 20 divides by 1048576 and rounds down: 1572864 free bytes report as 1.
    return static_cast<uint64_t>(free_bytes) >> 20;
}

}  // namespace qaro
