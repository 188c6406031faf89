#pragma once
// The CUDA kernels of the OptiX backend's element processes and lidar
// post-processing, as one table of launchers. Each launcher starts its kernels
// on the given stream and returns the CUDA code of the launch (0 success); the
// table also holds the device-wide wait and a zero fill. The module uses the
// kernels built by nvcc (optix/cuda/); the C++ tests run the same per-thread
// bodies serially over host memory in their place.
#include <cstddef>

#include "core/lidar_postprocess.hpp"
#include "core/physiology/element_records.hpp"
#include "core/physiology/sif_assembly_steps.hpp"
#include "optix/optix_host_api.hpp"

namespace qaro::optix {

// Threads per block of the element kernels and of the lidar post-processing.
constexpr int kElementBlock = 128;
constexpr int kLidarBlock = 256;

// Blocks of `block` threads covering `count` threads.
inline size_t blocks_for(size_t count, int block) { return (count + block - 1) / static_cast<size_t>(block); }

// Arguments of the SIF finalisation kernel (device addresses).
struct SifFinalizeArrays {
    int32_t n_elements;
    int32_t n_bands;
    int32_t n_selected;
    int32_t has_element_phi_f;
    const float* absorbed_top;
    const float* absorbed_bottom;
    const int32_t* material_ids;
    const float* material_phi_f;
    const int32_t* selected_band_indices;
    const float* element_phi_f;
    float* phi_f;
    float* selected_top;
    float* selected_bottom;
};

struct ProcessKernels {
    int (*solve_physiology)(const physiology::PhysiologyElementArrays& request,
                            const physiology::PhysiologyOutputArrays& out, CudaStream stream);
    int (*static_photosynthesis)(const physiology::PhotosynthesisElementArrays& request,
                                 physiology::PhotosynthesisElementOutputs* out, CudaStream stream);
    int (*solve_fixed_energy)(const physiology::FixedEnergyElementArrays& request,
                              const physiology::SurfaceEnergyOutputArrays& out, CudaStream stream);
    int (*finalize_sif)(const SifFinalizeArrays& arrays, CudaStream stream);
    // The four assembly kernels in order; the code of the first failing launch.
    int (*assemble_sif)(const physiology::SifAssemblyArrays& request, const physiology::SifAssemblyOutputs& out,
                        CudaStream stream);
    // The three post-processing kernels in order; stops at the first failing
    // launch.
    int (*lidar_postprocess)(const lidar::LidarPostprocessArgs& args, CudaStream stream);
    int (*device_synchronize)();
    int (*zero_fill)(DevicePtr ptr, size_t bytes);
};

// The kernels linked into the module, or, in a build without CUDA, a table
// whose every launch fails like a missing driver.
const ProcessKernels& cuda_process_kernels();

}  // namespace qaro::optix
