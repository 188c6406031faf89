// The platform an OptiXContext is built on by default, and the device-call table
// of a build without CUDA, which refuses every call.
#include "optix/device_api.hpp"

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

#if !defined(QARO_WITH_CUDA)
namespace {

constexpr int kNotBuilt = 35;  // reported like a missing driver

int fail_int(int) { return kNotBuilt; }
int fail_properties(int, DeviceProperties*) { return kNotBuilt; }
int fail_stream(CudaStream*) { return kNotBuilt; }
int fail_stream_call(CudaStream) { return kNotBuilt; }
int fail_mem_info(size_t*, size_t*) { return kNotBuilt; }
int fail_malloc(DevicePtr*, size_t) { return kNotBuilt; }
int fail_free(DevicePtr) { return kNotBuilt; }
int fail_to_device(DevicePtr, const void*, size_t) { return kNotBuilt; }
int fail_to_host(void*, DevicePtr, size_t) { return kNotBuilt; }
int fail_on_device(DevicePtr, DevicePtr, size_t) { return kNotBuilt; }
int fail_async(DevicePtr, const void*, size_t, CudaStream) { return kNotBuilt; }
const char* not_built_text(int) { return "this build of the module has no CUDA support"; }

}  // namespace

const DeviceApi& cuda_runtime_api() {
    static const DeviceApi api{&fail_int,       &fail_properties, &fail_stream,    &fail_stream_call, &fail_stream_call,
                               &fail_mem_info,  &fail_malloc,     &fail_free,      &fail_to_device,   &fail_to_host,
                               &fail_on_device, &fail_async,      &not_built_text};
    return api;
}
#endif

DevicePlatform system_device_platform() {
    return {&cuda_runtime_api(), &system_library_loader(), &cuda_turbid_kernels()};
}

}  // namespace qaro::optix
