// The CUDA runtime behind the OptiX backend's device-call table. Host code only:
// the runtime is linked statically and finds the driver at run time, so without a
// driver every call returns the runtime's own error code and text.
#include <cuda_runtime.h>

#include "optix/device_api.hpp"

namespace qaro::optix {
namespace {

void* address(DevicePtr p) { return reinterpret_cast<void*>(static_cast<uintptr_t>(p)); }

int set_device(int device) { return cudaSetDevice(device); }

int get_device_properties(int device, DeviceProperties* out) {
    cudaDeviceProp prop{};
    const cudaError_t code = cudaGetDeviceProperties(&prop, device);
    out->name = prop.name;
    out->total_global_mem = prop.totalGlobalMem;
    out->major = prop.major;
    out->minor = prop.minor;
    return code;
}

int stream_create(CudaStream* stream) {
    cudaStream_t s = nullptr;
    const cudaError_t code = cudaStreamCreate(&s);
    *stream = s;
    return code;
}

int stream_destroy(CudaStream stream) { return cudaStreamDestroy(static_cast<cudaStream_t>(stream)); }
int stream_synchronize(CudaStream stream) { return cudaStreamSynchronize(static_cast<cudaStream_t>(stream)); }
int mem_get_info(size_t* free_bytes, size_t* total_bytes) { return cudaMemGetInfo(free_bytes, total_bytes); }

int device_malloc(DevicePtr* ptr, size_t bytes) {
    void* p = nullptr;
    const cudaError_t code = cudaMalloc(&p, bytes);
    *ptr = code == cudaSuccess ? reinterpret_cast<uintptr_t>(p) : 0;
    return code;
}

int device_free(DevicePtr ptr) { return cudaFree(address(ptr)); }

int copy_to_device(DevicePtr dst, const void* src, size_t bytes) {
    return cudaMemcpy(address(dst), src, bytes, cudaMemcpyHostToDevice);
}

int copy_to_host(void* dst, DevicePtr src, size_t bytes) {
    return cudaMemcpy(dst, address(src), bytes, cudaMemcpyDeviceToHost);
}

int copy_on_device(DevicePtr dst, DevicePtr src, size_t bytes) {
    return cudaMemcpy(address(dst), address(src), bytes, cudaMemcpyDeviceToDevice);
}

int copy_to_device_async(DevicePtr dst, const void* src, size_t bytes, CudaStream stream) {
    return cudaMemcpyAsync(address(dst), src, bytes, cudaMemcpyHostToDevice, static_cast<cudaStream_t>(stream));
}

const char* error_string(int code) { return cudaGetErrorString(static_cast<cudaError_t>(code)); }

}  // namespace

const DeviceApi& cuda_runtime_api() {
    static const DeviceApi api{&set_device,     &get_device_properties, &stream_create,  &stream_destroy,
                               &stream_synchronize, &mem_get_info,      &device_malloc,  &device_free,
                               &copy_to_device, &copy_to_host,          &copy_on_device, &copy_to_device_async,
                               &error_string};
    return api;
}

}  // namespace qaro::optix
