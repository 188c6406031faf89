/*
 * Looks up the CUDA driver's entry points by name and hands the table out only when it is
 * complete. resolve_cuda_driver_api clears the caller's table, then collects the addresses in a
 * local one through find, so the caller ends up with either every pointer or none.
 */
#include "optix/cuda_driver_api.hpp"

namespace qaro::optix {

namespace {

// Fn is deduced from the table field, so the untyped address takes that field's signature, which
// must therefore match the driver's own declaration.
template <typename Fn>
bool find(const LibraryLoader& loader, void* library, const char* name, Fn& out) {
    void* symbol = loader.symbol(library, name);
    out = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

}  // namespace

bool resolve_cuda_driver_api(const LibraryLoader& loader, CudaDriverApi& api) {
    api = CudaDriverApi{};
    void* library = loader.open("libcuda.so.1");
    if (library == nullptr) return false;
    // The && chain stops at the first name not found and leaves the later fields null, so the
    // half-filled table stays local.
    CudaDriverApi t{};
    // The versioned names are the entry points the driver's header maps the
    // plain names to.
    const bool complete = find(loader, library, "cuModuleLoadDataEx", t.module_load_data_ex) &&
                          find(loader, library, "cuModuleGetFunction", t.module_get_function) &&
                          find(loader, library, "cuModuleUnload", t.module_unload) &&
                          find(loader, library, "cuMemAlloc_v2", t.mem_alloc) &&
                          find(loader, library, "cuMemFree_v2", t.mem_free) &&
                          find(loader, library, "cuMemcpyHtoDAsync_v2", t.memcpy_htod_async) &&
                          find(loader, library, "cuMemcpyDtoHAsync_v2", t.memcpy_dtoh_async) &&
                          find(loader, library, "cuLaunchKernel", t.launch_kernel) &&
                          find(loader, library, "cuStreamSynchronize", t.stream_synchronize) &&
                          find(loader, library, "cuGetErrorName", t.get_error_name) &&
                          find(loader, library, "cuGetErrorString", t.get_error_string);
    if (complete) api = t;
    return complete;
}

}  // namespace qaro::optix
