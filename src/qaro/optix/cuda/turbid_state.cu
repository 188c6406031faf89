// The Turbid state kernels: the per-sample transport input of a resident pool,
// the radiation-stage state of leaf-RRT irradiance with its per-owner band sums,
// and the per-owner moments of any resident state. Each kernel is a trivial
// wrapper around the per-item body the host code runs too.
#include <cuda_runtime.h>

#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

using namespace backend;

namespace {

__device__ uint64_t thread_index() { return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; }

__global__ void unpack_turbid_radiation_samples(const turbid::TurbidLeafAreaSample* samples,
                                                const uint64_t* owner_offsets, const int32_t* owner_medium_ids,
                                                const int32_t* owner_instance_ids, const int32_t* owner_active_offsets,
                                                const int32_t* active_medium_ids, const int32_t* active_instance_ids,
                                                uint32_t sample_count, uint32_t owner_count, float* positions,
                                                float* normals, int32_t* medium_ids, int32_t* instance_ids,
                                                int32_t* active_offsets, int32_t* sample_active_medium_ids,
                                                int32_t* sample_active_instance_ids) {
    const uint64_t s = thread_index();
    if (s >= sample_count) return;
    const TurbidSampleUnpackArgs a{samples,        owner_offsets,  owner_medium_ids,         owner_instance_ids,
                                   owner_active_offsets, active_medium_ids, active_instance_ids, sample_count,
                                   owner_count,    positions,      normals,                  medium_ids,
                                   instance_ids,   active_offsets, sample_active_medium_ids, sample_active_instance_ids};
    unpack_turbid_radiation_sample(a, static_cast<uint32_t>(s));
}

__global__ void assemble_turbid_radiation_samples(const float* total_top, const float* total_bottom,
                                                  const float* direct_top, const float* direct_bottom,
                                                  const float* sunlit_probability,
                                                  const turbid::TurbidLeafAreaSample* samples,
                                                  const uint64_t* owner_offsets, const float* wavelengths,
                                                  const float* reflectance, const float* back_reflectance,
                                                  const float* transmittance, uint32_t sample_count,
                                                  uint32_t owner_count, uint32_t band_count, float* state,
                                                  uint32_t* convergence, float* direct_spectrum,
                                                  float* diffuse_spectrum) {
    const uint64_t s = thread_index();
    if (s >= sample_count) return;
    const TurbidRadiationSampleInputs in{total_top,   total_bottom,     direct_top,       direct_bottom,
                                         sunlit_probability, wavelengths, reflectance, back_reflectance,
                                         transmittance, sample_count, band_count};
    const TurbidRadiationStateArgs a{in, samples, owner_offsets, owner_count, state, convergence, direct_spectrum,
                                     diffuse_spectrum};
    assemble_turbid_radiation_sample(a, static_cast<uint32_t>(s));
}

__global__ void reduce_turbid_radiation(const turbid::TurbidLeafAreaSample* samples, const uint64_t* owner_offsets,
                                        const float* sunlit_probability, const float* direct_spectrum,
                                        const float* diffuse_spectrum, uint32_t sample_count, uint32_t owner_count,
                                        uint32_t band_count, DeviceRadiationAggregate* aggregates) {
    const uint64_t item = thread_index();
    if (item >= uint64_t{owner_count} * band_count) return;
    const TurbidRadiationReductionArgs a{samples,      owner_offsets, sunlit_probability, direct_spectrum,
                                         diffuse_spectrum, sample_count, owner_count, band_count, aggregates};
    reduce_turbid_radiation_item(a, item);
}

__global__ void reduce_turbid_state(const float* values, const uint32_t* convergence, const uint64_t* owner_offsets,
                                    const uint32_t* fields, uint32_t sample_count, uint32_t owner_count,
                                    uint32_t field_count, DeviceMoments* moments) {
    const uint64_t item = thread_index();
    if (item >= uint64_t{owner_count} * field_count) return;
    const TurbidStateReductionArgs a{values, convergence, owner_offsets, fields, sample_count, owner_count,
                                     field_count, moments};
    reduce_turbid_state_item(a, item);
}

dim3 grid_for(uint64_t items) { return dim3(static_cast<unsigned>(turbid_blocks(items))); }

int launch_code() { return static_cast<int>(cudaGetLastError()); }

}  // namespace

int launch_unpack_turbid_radiation_samples(const TurbidSampleUnpackArgs& a) {
    if (a.sample_count == 0) return 0;
    unpack_turbid_radiation_samples<<<grid_for(a.sample_count), kTurbidBlock>>>(
        a.samples, a.owner_offsets, a.owner_medium_ids, a.owner_instance_ids, a.owner_active_offsets,
        a.active_medium_ids, a.active_instance_ids, a.sample_count, a.owner_count, a.positions, a.normals,
        a.medium_ids, a.instance_ids, a.active_offsets, a.sample_active_medium_ids, a.sample_active_instance_ids);
    return launch_code();
}

int launch_assemble_turbid_radiation_samples(const TurbidRadiationStateArgs& a) {
    const TurbidRadiationSampleInputs& in = a.in;
    if (in.sample_count == 0) return 0;
    assemble_turbid_radiation_samples<<<grid_for(in.sample_count), kTurbidBlock>>>(
        in.total_top, in.total_bottom, in.direct_top, in.direct_bottom, in.sunlit_probability, a.samples,
        a.owner_offsets, in.wavelengths, in.reflectance, in.back_reflectance, in.transmittance,
        static_cast<uint32_t>(in.sample_count), a.owner_count, static_cast<uint32_t>(in.band_count), a.state,
        a.convergence, a.direct_spectrum, a.diffuse_spectrum);
    return launch_code();
}

int launch_reduce_turbid_radiation(const TurbidRadiationReductionArgs& a) {
    if (uint64_t{a.owner_count} * a.band_count == 0) return 0;
    reduce_turbid_radiation<<<grid_for(uint64_t{a.owner_count} * a.band_count), kTurbidBlock>>>(
        a.samples, a.owner_offsets, a.sunlit_probability, a.direct_spectrum, a.diffuse_spectrum, a.sample_count,
        a.owner_count, a.band_count, a.aggregates);
    return launch_code();
}

int launch_reduce_turbid_state(const TurbidStateReductionArgs& a) {
    if (uint64_t{a.owner_count} * a.field_count == 0) return 0;  // nothing to reduce, nothing launched
    reduce_turbid_state<<<grid_for(uint64_t{a.owner_count} * a.field_count), kTurbidBlock>>>(
        a.state, a.convergence, a.owner_offsets, a.fields, a.sample_count, a.owner_count, a.field_count, a.moments);
    return launch_code();
}

}  // namespace qaro::optix
