// The joint thermo-physiology kernels, one thread per element: publish_sources
// writes the elements' current temperatures into the scene's device thermal
// inputs; solve_elements gives every element its absorbed longwave and steps
// the dynamic ones (solve_branch per branch, folded into the status with
// atomic_max_positive). The bodies are those the host code runs too.
#include <cuda_runtime.h>

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

namespace {

__device__ uint64_t thread_index() { return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void publish_sources(JointDeviceView view, uint64_t primitive_temperatures, uint64_t sunlit_temperatures,
                                uint64_t shaded_temperatures, uint64_t sunlit_fractions, uint64_t emissivities) {
    const uint64_t i = thread_index();
    if (i >= view.element_count) return;
    const JointPublishArgs a{view, primitive_temperatures, sunlit_temperatures, shaded_temperatures,
                             sunlit_fractions, emissivities};
    publish_joint_element(a, static_cast<uint32_t>(i));
}

__global__ void solve_elements(JointDeviceView view, uint64_t eb_top, uint64_t eb_bottom, uint64_t rrt_top,
                               uint64_t rrt_bottom, uint64_t samples, uint64_t owner_offsets, uint64_t status,
                               bool update) {
    const uint64_t i = thread_index();
    if (i >= view.element_count) return;
    const JointSolveArgs a{view, eb_top, eb_bottom, rrt_top, rrt_bottom, samples, owner_offsets, status, update};
    solve_joint_element(a, static_cast<uint32_t>(i));
}

dim3 blocks(uint64_t items) { return dim3(static_cast<unsigned>(turbid_blocks(items))); }

}  // namespace

int launch_publish_sources(const JointPublishArgs& a) {
    if (a.view.element_count == 0) return 0;
    publish_sources<<<blocks(a.view.element_count), kTurbidBlock>>>(a.view, a.primitive_temperatures,
                                                                    a.sunlit_temperatures, a.shaded_temperatures,
                                                                    a.sunlit_fractions, a.emissivities);
    return static_cast<int>(cudaGetLastError());
}

int launch_solve_elements(const JointSolveArgs& a) {
    if (a.view.element_count == 0) return 0;
    solve_elements<<<blocks(a.view.element_count), kTurbidBlock>>>(a.view, a.eb_top, a.eb_bottom, a.rrt_top,
                                                                   a.rrt_bottom, a.samples, a.owner_offsets,
                                                                   a.status, a.update);
    return static_cast<int>(cudaGetLastError());
}

}  // namespace qaro::optix
