#pragma once
// The CUDA Turbid and joint kernels of the OptiX backend as one table of launchers: each
// launches its kernel over 128-thread blocks on the default stream and returns
// the CUDA code of the launch (0 success); the table also holds the device sort
// of the field assembly (which throws on failure) and the device-wide wait. The
// module uses the kernels built by nvcc (optix/cuda/turbid_*.cu); the C++ tests
// run the same per-item bodies serially over host memory in their place.
#include <cstdint>

#include "optix/device_api.hpp"
#include "optix/joint_device_items.hpp"
#include "turbid/turbid_energy_balance_items.hpp"
#include "turbid/turbid_field_items.hpp"
#include "turbid/turbid_physiology_items.hpp"
#include "turbid/turbid_state_items.hpp"

namespace qaro::optix {

constexpr uint32_t kTurbidBlock = 128;

// Blocks of 128 threads covering `items` work items (64-bit, so no count wraps).
inline uint64_t turbid_blocks(uint64_t items) { return (items + kTurbidBlock - 1) / kTurbidBlock; }

struct TurbidKernels {
    // turbid_state: one thread per sample, per owner and band, per owner and field
    int (*unpack_radiation_samples)(const backend::TurbidSampleUnpackArgs& args);
    int (*assemble_radiation_samples)(const backend::TurbidRadiationStateArgs& args);
    int (*reduce_radiation)(const backend::TurbidRadiationReductionArgs& args);
    int (*reduce_state)(const backend::TurbidStateReductionArgs& args);
    // turbid_physiology: one thread per sample
    int (*assemble_static_physiology)(const backend::DeviceStaticPhysiologyRequest& request);
    // turbid_field: keys per sample, the key/value sort, bins and spectra per slot
    int (*field_keys)(const backend::TurbidFieldKeyArgs& args);
    void (*sort_pairs)(uint32_t* keys, uint32_t* values, uint32_t count);
    int (*reduce_field_bins)(const backend::TurbidFieldBinArgs& args);
    int (*rollup_field_bins)(const backend::TurbidFieldRollupArgs& args);
    int (*reduce_observation_spectra)(const backend::TurbidObservationArgs& args);
    int (*rollup_observation_spectra)(const backend::TurbidObservationRollupArgs& args);
    int (*lookup_field)(const backend::TurbidFieldLookupArgs& args);
    int (*device_synchronize)();
    // turbid_energy_balance: one thread per owner, then per sample
    int (*reduce_energy_source)(const backend::TurbidEnergySourceArgs& args);
    int (*combine_longwave)(const backend::TurbidLongwaveCombineArgs& args);
    int (*solve_energy_balance_samples)(const backend::DeviceEnergyBalanceRequest& request);
    int (*reduce_energy_status)(const backend::TurbidEnergyStatusArgs& args);
    // joint_thermo_physiology: one thread per element
    int (*publish_joint_sources)(const JointPublishArgs& args);
    int (*solve_joint_elements)(const JointSolveArgs& args);
    // Sets `bytes` bytes at `ptr` to zero.
    int (*zero_fill)(DevicePtr ptr, size_t bytes);
};

// The kernels linked into the module, or, in a build without CUDA, a table
// whose every launch fails like a missing driver.
const TurbidKernels& cuda_turbid_kernels();

// What the Turbid launchers run on: the CUDA calls and the kernels.
struct TurbidDevice {
    const DeviceApi& api;
    const TurbidKernels& kernels;
};

}  // namespace qaro::optix
