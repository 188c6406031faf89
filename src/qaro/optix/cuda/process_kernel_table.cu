// The table of process-kernel launchers linked into the module.
#include <cuda_runtime.h>

#include "optix/cuda/table_runtime_calls.cuh"
#include "optix/process_kernels.hpp"

namespace qaro::optix {

int launch_solve_physiology(const physiology::PhysiologyElementArrays&, const physiology::PhysiologyOutputArrays&,
                            CudaStream);
int launch_static_photosynthesis(const physiology::PhotosynthesisElementArrays&,
                                 physiology::PhotosynthesisElementOutputs*, CudaStream);
int launch_solve_fixed_energy(const physiology::FixedEnergyElementArrays&, const physiology::SurfaceEnergyOutputArrays&,
                              CudaStream);
int launch_finalize_sif(const SifFinalizeArrays&, CudaStream);
int launch_assemble_sif(const physiology::SifAssemblyArrays&, const physiology::SifAssemblyOutputs&, CudaStream);
int launch_lidar_postprocess(const lidar::LidarPostprocessArgs&, CudaStream);

using table_calls::device_synchronize;
using table_calls::zero_fill;

const ProcessKernels& cuda_process_kernels() {
    static const ProcessKernels table{
        &launch_solve_physiology, &launch_static_photosynthesis, &launch_solve_fixed_energy, &launch_finalize_sif,
        &launch_assemble_sif,     &launch_lidar_postprocess,     &device_synchronize,        &zero_fill};
    return table;
}

}  // namespace qaro::optix
