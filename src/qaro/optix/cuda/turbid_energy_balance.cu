// The coupled Turbid energy-balance kernels: each owner's emitted longwave
// radiance into its instance slot, each sample's absorbed longwave, the damped
// leaf temperature update of each sample with its energy-balance state, and the
// fold of the loop's status. Each kernel is a trivial wrapper around the
// per-item body the host code runs too.
#include <cuda_runtime.h>

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

using namespace backend;

namespace {

__device__ uint64_t thread_index() { return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void reduce_energy_source(uint64_t sunlit_temperatures, uint64_t shaded_temperatures, uint64_t state,
                                     uint64_t owner_offsets, uint64_t leaf_area, uint64_t owners,
                                     uint32_t owner_count, uint64_t owner_instance_ids, uint64_t instance_source) {
    const uint64_t o = thread_index();
    if (o >= owner_count) return;
    const TurbidEnergySourceArgs a{sunlit_temperatures, shaded_temperatures, state,
                                   owner_offsets,       leaf_area,           owners,
                                   owner_count,         owner_instance_ids,  instance_source};
    reduce_turbid_energy_source_item(a, static_cast<uint32_t>(o));
}

__global__ void combine_turbid_longwave(uint64_t top, uint64_t bottom, uint64_t owner_offsets, uint64_t owners,
                                        uint32_t sample_count, uint32_t owner_count, uint64_t longwave) {
    const uint64_t s = thread_index();
    if (s >= sample_count) return;
    const TurbidLongwaveCombineArgs a{top, bottom, owner_offsets, owners, sample_count, owner_count, longwave};
    combine_turbid_longwave_item(a, static_cast<uint32_t>(s));
}

__global__ void solve_energy_balance_samples(DeviceEnergyBalanceRequest request) {
    const uint64_t s = thread_index();
    if (s < request.sample_count) solve_turbid_energy_balance_sample(request, static_cast<uint32_t>(s));
}

__global__ void reduce_energy_status(uint64_t change, uint64_t convergence, uint64_t owners, uint64_t owner_offsets,
                                     uint32_t sample_count, uint32_t owner_count, uint64_t maximum, uint64_t all) {
    const uint64_t s = thread_index();
    if (s >= sample_count) return;
    const TurbidEnergyStatusArgs a{change, convergence, owners, owner_offsets, sample_count, owner_count, maximum, all};
    reduce_turbid_energy_status_item(a, static_cast<uint32_t>(s));
}

dim3 blocks(uint64_t items) { return dim3(static_cast<unsigned>(turbid_blocks(items))); }

}  // namespace

int launch_reduce_energy_source(const TurbidEnergySourceArgs& a) {
    if (a.owner_count == 0) return 0;
    reduce_energy_source<<<blocks(a.owner_count), kTurbidBlock>>>(a.sunlit_temperatures, a.shaded_temperatures,
                                                                  a.state, a.owner_offsets, a.leaf_area, a.owners,
                                                                  a.owner_count, a.owner_instance_ids,
                                                                  a.instance_source);
    return static_cast<int>(cudaGetLastError());
}

int launch_combine_turbid_longwave(const TurbidLongwaveCombineArgs& a) {
    if (a.sample_count == 0) return 0;
    combine_turbid_longwave<<<blocks(a.sample_count), kTurbidBlock>>>(a.top, a.bottom, a.owner_offsets, a.owners,
                                                                      a.sample_count, a.owner_count, a.longwave);
    return static_cast<int>(cudaGetLastError());
}

int launch_solve_energy_balance_samples(const DeviceEnergyBalanceRequest& request) {
    if (request.sample_count == 0) return 0;
    solve_energy_balance_samples<<<blocks(request.sample_count), kTurbidBlock>>>(request);
    return static_cast<int>(cudaGetLastError());
}

int launch_reduce_energy_status(const TurbidEnergyStatusArgs& a) {
    if (a.sample_count == 0) return 0;
    reduce_energy_status<<<blocks(a.sample_count), kTurbidBlock>>>(a.change, a.convergence, a.owners,
                                                                   a.owner_offsets, a.sample_count, a.owner_count,
                                                                   a.maximum, a.all);
    return static_cast<int>(cudaGetLastError());
}

}  // namespace qaro::optix
