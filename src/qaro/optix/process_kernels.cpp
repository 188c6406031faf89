// The process-kernel table of a build without CUDA: every launch fails like a
// missing driver, so nothing reports success without having run.
#include "optix/process_kernels.hpp"

namespace qaro::optix {

#if !defined(QARO_WITH_CUDA)
namespace {

// Must stay non-zero, because zero means success and check_cuda throws on anything else.
constexpr int kNotBuilt = 35;

// Each stub matches the signature of its table entry, ignores its arguments and leaves the outputs
// untouched, so results may be read only after the returned code has been checked.
int no_physiology(const physiology::PhysiologyElementArrays&, const physiology::PhysiologyOutputArrays&, CudaStream) {
    return kNotBuilt;
}
int no_photosynthesis(const physiology::PhotosynthesisElementArrays&, physiology::PhotosynthesisElementOutputs*,
                      CudaStream) {
    return kNotBuilt;
}
int no_fixed_energy(const physiology::FixedEnergyElementArrays&, const physiology::SurfaceEnergyOutputArrays&,
                    CudaStream) {
    return kNotBuilt;
}
int no_finalize_sif(const SifFinalizeArrays&, CudaStream) { return kNotBuilt; }
int no_assemble_sif(const physiology::SifAssemblyArrays&, const physiology::SifAssemblyOutputs&, CudaStream) {
    return kNotBuilt;
}
int no_lidar(const lidar::LidarPostprocessArgs&, CudaStream) { return kNotBuilt; }
int no_sync() { return kNotBuilt; }
int no_fill(DevicePtr, size_t) { return kNotBuilt; }

}  // namespace

const ProcessKernels& cuda_process_kernels() {
    // Initialised by position, so the order must follow the fields of ProcessKernels. The static
    // storage keeps the returned reference valid between calls.
    static const ProcessKernels table{&no_physiology,   &no_photosynthesis, &no_fixed_energy, &no_finalize_sif,
                                      &no_assemble_sif, &no_lidar,          &no_sync,         &no_fill};
    return table;
}
#endif

}  // namespace qaro::optix
