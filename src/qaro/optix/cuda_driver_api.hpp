#pragma once
// The CUDA driver calls of the Turbid sampler as one table of plain functions,
// resolved at run time from the driver library through the backend's library
// loader (never linked), so the module imports on machines without a driver.
// The C++ tests put a table of their own in its place. Codes are CUresult
// values, 0 success.
#include <cstddef>

#include "optix/optix_host_api.hpp"
#include "optix/optix_loader.hpp"

namespace qaro::optix {

using CuModule = struct CuModuleOpaque*;
using CuFunction = struct CuFunctionOpaque*;

struct CudaDriverApi {
    int (*module_load_data_ex)(CuModule* module, const void* image, unsigned int num_options, int* options,
                               void** option_values);
    int (*module_get_function)(CuFunction* function, CuModule module, const char* name);
    int (*module_unload)(CuModule module);
    int (*mem_alloc)(DevicePtr* ptr, size_t bytes);
    int (*mem_free)(DevicePtr ptr);
    int (*memcpy_htod_async)(DevicePtr dst, const void* src, size_t bytes, CudaStream stream);
    int (*memcpy_dtoh_async)(void* dst, DevicePtr src, size_t bytes, CudaStream stream);
    int (*launch_kernel)(CuFunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                         unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                         CudaStream stream, void** params, void** extra);
    int (*stream_synchronize)(CudaStream stream);
    int (*get_error_name)(int code, const char** name);
    int (*get_error_string)(int code, const char** text);
};

// Fills `api` from the driver library "libcuda.so.1"; false when the library or
// any entry is missing (the table is then left empty).
bool resolve_cuda_driver_api(const LibraryLoader& loader, CudaDriverApi& api);

}  // namespace qaro::optix
