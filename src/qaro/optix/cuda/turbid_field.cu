// The Turbid field kernels: the bin slot of every sample, the key/value sort
// (CUB's radix sort through Thrust), one slot's bin from its sorted samples, the
// fold of each level into its parents, the observation spectra of a slot and
// band with their fold, and one lookup. Each kernel is a trivial wrapper around
// the per-item body the host code runs too.
#include <cuda_runtime.h>
#include <thrust/device_ptr.h>
#include <thrust/execution_policy.h>
#include <thrust/sort.h>

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

using namespace backend;

namespace {

__device__ uint64_t thread_index() { return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void field_keys(const turbid::TurbidLeafAreaSample* samples, const uint64_t* owner_offsets,
                           const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                           uint32_t sample_count, uint32_t owner_count, uint32_t cell_count, uint32_t* keys,
                           uint32_t* values) {
    const uint64_t i = thread_index();
    if (i >= sample_count) return;
    const TurbidFieldKeyArgs a{samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys,
                               values};
    turbid_field_key_item(a, static_cast<uint32_t>(i));
}

__global__ void reduce_field_bins(const float* state, const uint32_t* keys, const uint32_t* values,
                                  uint32_t sample_count, uint32_t slot_count, uint32_t source_field,
                                  uint32_t direct_field, uint32_t diffuse_field, DeviceTurbidFieldBin* bins) {
    const uint64_t slot = thread_index();
    if (slot >= slot_count) return;
    const TurbidFieldBinArgs a{state,        keys,         values,        sample_count, slot_count,
                               source_field, direct_field, diffuse_field, bins};
    reduce_turbid_field_bin(a, static_cast<uint32_t>(slot));
}

__global__ void rollup_field_bins(const DeviceTurbidFieldCell* cells, uint32_t cell_count, uint32_t level,
                                  DeviceTurbidFieldBin* bins) {
    const uint64_t slot = thread_index();
    if (slot >= uint64_t{cell_count} * kTurbidBinsPerCell) return;
    const TurbidFieldRollupArgs a{cells, cell_count, level, bins};
    rollup_turbid_field_bin(a, static_cast<uint32_t>(slot));
}

__global__ void reduce_observation_spectra(const float* state, const float* direct_spectrum,
                                           const float* diffuse_spectrum, const uint32_t* keys,
                                           const uint32_t* values, const float* wavelengths, const float* emissivity,
                                           const float* forward, const float* backward, uint32_t sample_count,
                                           uint32_t slot_count, uint32_t band_count, uint32_t excitation_count,
                                           uint32_t kind, float* front, float* back) {
    const uint64_t item = thread_index();
    if (item >= uint64_t{slot_count} * band_count) return;
    const TurbidObservationArgs a{state,      direct_spectrum, diffuse_spectrum, keys,         values,
                                  wavelengths, emissivity,     forward,          backward,     sample_count,
                                  slot_count,  band_count,     excitation_count, kind,         front,
                                  back};
    reduce_turbid_observation_item(a, item);
}

__global__ void rollup_observation_spectra(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBin* bins,
                                           uint32_t cell_count, uint32_t level, uint32_t band_count, float* front,
                                           float* back) {
    const uint64_t item = thread_index();
    if (item >= uint64_t{cell_count} * kTurbidBinsPerCell * band_count) return;
    const TurbidObservationRollupArgs a{cells, bins, cell_count, level, band_count, front, back};
    rollup_turbid_observation_item(a, item);
}

__global__ void lookup_field(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                             const DeviceTurbidFieldBin* bins, uint32_t owner_count, uint32_t cell_count,
                             uint32_t owner_index, float3 position, float3 normal, uint32_t kind,
                             DeviceLookup* result) {
    if (thread_index() != 0) return;
    const TurbidFieldLookupArgs a{cells, bounds, bins, owner_count, cell_count, owner_index, position, normal, kind,
                                  result};
    turbid_field_lookup_item(a);
}

dim3 grid_for(uint64_t items) { return dim3(static_cast<unsigned>(turbid_blocks(items))); }

int launch_code() { return static_cast<int>(cudaGetLastError()); }

}  // namespace

int launch_field_keys(const TurbidFieldKeyArgs& a) {
    if (a.sample_count == 0) return 0;
    field_keys<<<grid_for(a.sample_count), kTurbidBlock>>>(a.samples, a.owner_offsets, a.cells, a.bounds,
                                                          a.sample_count, a.owner_count, a.cell_count, a.keys,
                                                          a.values);
    return launch_code();
}

// Radix sort of the pairs by all 32 key bits; Thrust waits for the default
// stream and throws its own system_error when the sort fails.
void sort_field_pairs(uint32_t* keys, uint32_t* values, uint32_t count) {
    if (count == 0) return;
    thrust::sort_by_key(thrust::device, thrust::device_pointer_cast(keys), thrust::device_pointer_cast(keys) + count,
                        thrust::device_pointer_cast(values));
}

int launch_reduce_field_bins(const TurbidFieldBinArgs& a) {
    if (a.slot_count == 0) return 0;
    reduce_field_bins<<<grid_for(a.slot_count), kTurbidBlock>>>(a.state, a.keys, a.values, a.sample_count,
                                                               a.slot_count, a.source_field, a.direct_field,
                                                               a.diffuse_field, a.bins);
    return launch_code();
}

int launch_rollup_field_bins(const TurbidFieldRollupArgs& a) {
    if (a.cell_count == 0) return 0;
    rollup_field_bins<<<grid_for(uint64_t{a.cell_count} * kTurbidBinsPerCell), kTurbidBlock>>>(a.cells, a.cell_count,
                                                                                               a.level, a.bins);
    return launch_code();
}

int launch_reduce_observation_spectra(const TurbidObservationArgs& a) {
    if (uint64_t{a.slot_count} * a.band_count == 0) return 0;
    reduce_observation_spectra<<<grid_for(uint64_t{a.slot_count} * a.band_count), kTurbidBlock>>>(
        a.state, a.direct_spectrum, a.diffuse_spectrum, a.keys, a.values, a.wavelengths, a.emissivity, a.forward,
        a.backward, a.sample_count, a.slot_count, a.band_count, a.excitation_count, a.kind, a.front, a.back);
    return launch_code();
}

int launch_rollup_observation_spectra(const TurbidObservationRollupArgs& a) {
    if (uint64_t{a.cell_count} * a.band_count == 0) return 0;
    rollup_observation_spectra<<<grid_for(uint64_t{a.cell_count} * kTurbidBinsPerCell * a.band_count),
                                 kTurbidBlock>>>(a.cells, a.bins, a.cell_count, a.level, a.band_count, a.front,
                                                 a.back);
    return launch_code();
}

int launch_lookup_field(const TurbidFieldLookupArgs& a) {
    lookup_field<<<1, 1>>>(a.cells, a.bounds, a.bins, a.owner_count, a.cell_count, a.owner_index, a.position,
                           a.normal, a.kind, a.result);
    return launch_code();
}

}  // namespace qaro::optix
