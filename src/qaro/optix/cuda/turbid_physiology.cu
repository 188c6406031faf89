// The Turbid static-physiology kernel: one thread per leaf-area sample, a
// trivial wrapper around the per-sample body the host assembly runs too.
#include <cuda_runtime.h>

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

namespace {

__global__ void assemble_turbid_static_physiology(backend::DeviceStaticPhysiologyRequest request) {
    const uint64_t s = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (s < request.sample_count) backend::assemble_turbid_static_physiology_item(request, static_cast<uint32_t>(s));
}

}  // namespace

int launch_assemble_turbid_static_physiology(const backend::DeviceStaticPhysiologyRequest& request) {
    if (request.sample_count == 0) return 0;
    assemble_turbid_static_physiology<<<dim3(static_cast<unsigned>(turbid_blocks(request.sample_count))),
                                        kTurbidBlock>>>(request);
    return static_cast<int>(cudaGetLastError());
}

}  // namespace qaro::optix
