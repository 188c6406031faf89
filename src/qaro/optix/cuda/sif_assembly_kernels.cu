// The four SIF source-assembly kernels, each a trivial wrapper around its
// per-thread step; they run in stream order.
#include <cuda_runtime.h>

#include "optix/process_kernels.hpp"

namespace qaro::optix {
namespace {

__device__ int64_t thread_index() { return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void accumulate_sif_source(physiology::SifAssemblyArrays r, physiology::SifAssemblyOutputs out) {
    const int64_t k = thread_index();
    if (k < r.n_samples) physiology::accumulate_sif_sample(r, out, k);
}

__global__ void finalize_sif_spatial(physiology::SifAssemblyArrays r, physiology::SifAssemblyOutputs out,
                                     int64_t count) {
    const int64_t i = thread_index();
    if (i < count) physiology::finalize_sif_spatial_entry(r, out, i);
}

__global__ void finalize_sif_orientation(physiology::SifAssemblyArrays r, physiology::SifAssemblyOutputs out,
                                         int64_t count) {
    const int64_t i = thread_index();
    if (i < count) physiology::finalize_sif_orientation_entry(r, out, i);
}

__global__ void finalize_sif_joint(physiology::SifAssemblyArrays r, physiology::SifAssemblyOutputs out, int64_t count) {
    const int64_t i = thread_index();
    if (i < count) physiology::finalize_sif_joint_entry(r, out, i);
}

dim3 grid_for(int64_t count) { return dim3(static_cast<unsigned>(blocks_for(count, kElementBlock))); }

}  // namespace

int launch_assemble_sif(const physiology::SifAssemblyArrays& r, const physiology::SifAssemblyOutputs& out,
                        CudaStream stream) {
    const cudaStream_t s = static_cast<cudaStream_t>(stream);
    const int64_t I = r.n_instances, S = r.cell_stride, O = r.orientations, B = r.n_bands;
    if (r.n_samples > 0) accumulate_sif_source<<<grid_for(r.n_samples), kElementBlock, 0, s>>>(r, out);
    finalize_sif_spatial<<<grid_for(I * S * B), kElementBlock, 0, s>>>(r, out, I * S * B);
    finalize_sif_orientation<<<grid_for(I * O * B), kElementBlock, 0, s>>>(r, out, I * O * B);
    finalize_sif_joint<<<grid_for(I * S * O * B), kElementBlock, 0, s>>>(r, out, I * S * O * B);
    return static_cast<int>(cudaGetLastError());
}

}  // namespace qaro::optix
