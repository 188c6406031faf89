// The table of Turbid kernel launchers linked into the module.
#include <cuda_runtime.h>

#include "optix/cuda/table_runtime_calls.cuh"
#include "optix/turbid_kernels.hpp"

namespace qaro::optix {

int launch_unpack_turbid_radiation_samples(const backend::TurbidSampleUnpackArgs&);
int launch_assemble_turbid_radiation_samples(const backend::TurbidRadiationStateArgs&);
int launch_reduce_turbid_radiation(const backend::TurbidRadiationReductionArgs&);
int launch_reduce_turbid_state(const backend::TurbidStateReductionArgs&);
int launch_assemble_turbid_static_physiology(const backend::DeviceStaticPhysiologyRequest&);
int launch_field_keys(const backend::TurbidFieldKeyArgs&);
void sort_field_pairs(uint32_t*, uint32_t*, uint32_t);
int launch_reduce_field_bins(const backend::TurbidFieldBinArgs&);
int launch_rollup_field_bins(const backend::TurbidFieldRollupArgs&);
int launch_reduce_observation_spectra(const backend::TurbidObservationArgs&);
int launch_rollup_observation_spectra(const backend::TurbidObservationRollupArgs&);
int launch_lookup_field(const backend::TurbidFieldLookupArgs&);
int launch_reduce_energy_source(const backend::TurbidEnergySourceArgs&);
int launch_combine_turbid_longwave(const backend::TurbidLongwaveCombineArgs&);
int launch_solve_energy_balance_samples(const backend::DeviceEnergyBalanceRequest&);
int launch_reduce_energy_status(const backend::TurbidEnergyStatusArgs&);
int launch_publish_sources(const JointPublishArgs&);
int launch_solve_elements(const JointSolveArgs&);

using table_calls::device_synchronize;
using table_calls::zero_fill;

const TurbidKernels& cuda_turbid_kernels() {
    static const TurbidKernels table{&launch_unpack_turbid_radiation_samples,
                                     &launch_assemble_turbid_radiation_samples,
                                     &launch_reduce_turbid_radiation,
                                     &launch_reduce_turbid_state,
                                     &launch_assemble_turbid_static_physiology,
                                     &launch_field_keys,
                                     &sort_field_pairs,
                                     &launch_reduce_field_bins,
                                     &launch_rollup_field_bins,
                                     &launch_reduce_observation_spectra,
                                     &launch_rollup_observation_spectra,
                                     &launch_lookup_field,
                                     &device_synchronize,
                                     &launch_reduce_energy_source,
                                     &launch_combine_turbid_longwave,
                                     &launch_solve_energy_balance_samples,
                                     &launch_reduce_energy_status,
                                     &launch_publish_sources,
                                     &launch_solve_elements,
                                     &zero_fill};
    return table;
}

}  // namespace qaro::optix
