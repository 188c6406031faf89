// The element-process kernels: one thread per element, each a trivial wrapper
// around the per-element body that the CPU backend runs too.
#include <cuda_runtime.h>

#include "optix/process_kernels.hpp"

namespace qaro::optix {
namespace {

__device__ int64_t thread_index() { return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void solve_physiology_kernel(physiology::PhysiologyElementArrays request,
                                        physiology::PhysiologyOutputArrays out) {
    const int64_t i = thread_index();
    if (i < request.n_elements) physiology::solve_physiology_element(request, out, i);
}

__global__ void execute_photosynthesis_process_static_kernel(physiology::PhotosynthesisElementArrays request,
                                                             physiology::PhotosynthesisElementOutputs* out) {
    const int64_t i = thread_index();
    if (i < request.n_elements) out[i] = physiology::photosynthesis_element(request, i);
}

__global__ void solve_fixed_energy_kernel(physiology::FixedEnergyElementArrays request,
                                          physiology::SurfaceEnergyOutputArrays out) {
    const int64_t i = thread_index();
    if (i < request.n_elements) physiology::solve_fixed_energy_element(request, out, i);
}

__global__ void finalize_sif_process_kernel(SifFinalizeArrays a) {
    const int64_t e = thread_index();
    if (e >= a.n_elements) return;
    a.phi_f[e] =
        physiology::sif_element_yield(a.has_element_phi_f != 0, a.element_phi_f, a.material_ids, a.material_phi_f, e);
    physiology::select_sif_bands(a.absorbed_top, a.absorbed_bottom, a.selected_band_indices, a.n_bands, a.n_selected,
                                 a.selected_top, a.selected_bottom, e);
}

dim3 element_grid(int64_t count) { return dim3(static_cast<unsigned>(blocks_for(count, kElementBlock))); }

int launch_code() { return static_cast<int>(cudaGetLastError()); }

}  // namespace

int launch_solve_physiology(const physiology::PhysiologyElementArrays& request,
                            const physiology::PhysiologyOutputArrays& out, CudaStream stream) {
    solve_physiology_kernel<<<element_grid(request.n_elements), kElementBlock, 0, static_cast<cudaStream_t>(stream)>>>(
        request, out);
    return launch_code();
}

int launch_static_photosynthesis(const physiology::PhotosynthesisElementArrays& request,
                                 physiology::PhotosynthesisElementOutputs* out, CudaStream stream) {
    execute_photosynthesis_process_static_kernel<<<element_grid(request.n_elements), kElementBlock, 0,
                                                   static_cast<cudaStream_t>(stream)>>>(request, out);
    return launch_code();
}

int launch_solve_fixed_energy(const physiology::FixedEnergyElementArrays& request,
                              const physiology::SurfaceEnergyOutputArrays& out, CudaStream stream) {
    solve_fixed_energy_kernel<<<element_grid(request.n_elements), kElementBlock, 0,
                                static_cast<cudaStream_t>(stream)>>>(request, out);
    return launch_code();
}

int launch_finalize_sif(const SifFinalizeArrays& arrays, CudaStream stream) {
    finalize_sif_process_kernel<<<element_grid(arrays.n_elements), kElementBlock, 0,
                                  static_cast<cudaStream_t>(stream)>>>(arrays);
    return launch_code();
}

}  // namespace qaro::optix
