#pragma once
// The CUDA runtime calls of the OptiX backend's host code, as one table of plain
// functions. The module uses the statically linked runtime (optix/cuda/); the C++
// tests put a table over host memory in its place, so every failure and rollback
// path of the scene can run without a GPU. Codes are CUDA error codes, 0 success.
#include <cstddef>
#include <cstdint>
#include <string>

#include "optix/optix_host_api.hpp"
#include "optix/optix_loader.hpp"

namespace qaro::optix {

struct DeviceProperties {
    std::string name;
    uint64_t total_global_mem = 0;
    int32_t major = 0;
    int32_t minor = 0;
};

struct DeviceApi {
    int (*set_device)(int device);
    int (*get_device_properties)(int device, DeviceProperties* out);
    int (*stream_create)(CudaStream* stream);
    int (*stream_destroy)(CudaStream stream);
    int (*stream_synchronize)(CudaStream stream);
    int (*mem_get_info)(size_t* free_bytes, size_t* total_bytes);
    int (*malloc)(DevicePtr* ptr, size_t bytes);
    int (*free)(DevicePtr ptr);
    int (*copy_to_device)(DevicePtr dst, const void* src, size_t bytes);
    int (*copy_to_host)(void* dst, DevicePtr src, size_t bytes);
    int (*copy_on_device)(DevicePtr dst, DevicePtr src, size_t bytes);
    int (*copy_to_device_async)(DevicePtr dst, const void* src, size_t bytes, CudaStream stream);
    const char* (*error_string)(int code);
};

// The CUDA runtime linked into the module, or, in a build without CUDA, a table
// whose every call fails with a clear text.
const DeviceApi& cuda_runtime_api();

struct TurbidKernels;

// What an OptiX context is built on: the CUDA calls, the driver-library loader
// and the CUDA Turbid kernels (the module's own when none are named).
struct DevicePlatform {
    const DeviceApi* device;
    const LibraryLoader* loader;
    const TurbidKernels* turbid = nullptr;
};

DevicePlatform system_device_platform();

}  // namespace qaro::optix
