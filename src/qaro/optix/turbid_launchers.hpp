#pragma once
// Host launchers of the CUDA Turbid kernels on resident OptiX Turbid data. Each
// call checks its inputs before any device work, allocates and uploads its
// scratch, launches on the default stream, reads back what its caller needs and
// frees the scratch; buffers passed in by address (a resident state, a staged
// result) are only written. Failures throw "CUDA Turbid state reduction: ",
// "CUDA Turbid static physiology: " or "CUDA Turbid field: " + label +
// " failed: " + the CUDA error text; the energy-balance launchers use
// "CUDA Turbid energy balance: ".
#include <cstdint>
#include <vector>

#include "optix/turbid_kernels.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_storage.hpp"
#include "turbid/turbid_process_requests.hpp"
#include "turbid/turbid_radiation_groups.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::backend {

using DeviceAddress = unsigned long long;

// ---- turbid_state ----

// Fills the per-sample transport input of a resident pool (positions and normals
// 3 f32 per sample, medium and instance ids, active offsets and lists) from its
// owners' lists; the outputs are sized by the caller.
void unpack_turbid_radiation_samples_optix(const optix::TurbidDevice& device, DeviceAddress samples,
                                           DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
                                           const int32_t* owner_medium_ids, const int32_t* owner_instance_ids,
                                           const int32_t* owner_active_offsets, const int32_t* active_medium_ids,
                                           const int32_t* active_instance_ids, uint32_t active_count,
                                           DeviceAddress positions, DeviceAddress normals, DeviceAddress medium_ids,
                                           DeviceAddress instance_ids, DeviceAddress active_offsets,
                                           DeviceAddress sample_active_medium_ids,
                                           DeviceAddress sample_active_instance_ids);

// The radiation-stage state of leaf-RRT results: state planes, convergence words
// and sample-major direct and diffuse spectra; returns one group per owner with
// its instance and component ids left 0.
std::vector<TurbidRadiationGroupResult> assemble_turbid_radiation_state_optix(
    const optix::TurbidDevice& device, DeviceAddress total_top, DeviceAddress total_bottom, DeviceAddress direct_top,
    DeviceAddress direct_bottom, DeviceAddress sunlit_probability, DeviceAddress samples, DeviceAddress owner_offsets,
    DeviceAddress state, DeviceAddress convergence, DeviceAddress direct_spectrum, DeviceAddress diffuse_spectrum,
    uint32_t sample_count, uint32_t owner_count, uint32_t band_count, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance);

// One record per owner with one statistics entry per field; instance and
// component ids left 0.
std::vector<TurbidStateAggregate> aggregate_turbid_state_optix(const optix::TurbidDevice& device,
                                                               DeviceAddress values, DeviceAddress convergence,
                                                               DeviceAddress owner_offsets, uint32_t sample_count,
                                                               uint32_t owner_count,
                                                               const std::vector<TurbidStateField>& fields);

// One group of the given values and leaf-area weights through the state reduction.
TurbidWeightedReductionResult test_weighted_turbid_state_optix(const optix::TurbidDevice& device,
                                                               const std::vector<float>& values,
                                                               const std::vector<float>& weights);

// ---- turbid_physiology ----

// The static-physiology state of a radiation-stage state into the output
// buffers, then its reduction over `fields`. The radiation convergence and
// token are carried for the caller's bookkeeping and not read.
std::vector<TurbidStateAggregate> assemble_turbid_static_physiology_optix(
    const optix::TurbidDevice& device, DeviceAddress radiation_state, DeviceAddress radiation_convergence,
    DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
    const turbid::TurbidStaticPhysiologyOwnerParameters* owner_parameters, const float* co2,
    const float* relative_humidity, uint32_t max_iterations, float tolerance, DeviceAddress output_state,
    DeviceAddress output_convergence, const std::vector<TurbidStateField>& fields,
    const turbid::TurbidStateToken& radiation_token);

// ---- turbid_energy_balance ----

// Each owner's emitted longwave radiance from the current temperatures into the
// instance slot `owner_instance_ids` names (-1: none).
void reduce_energy_source_optix(const optix::TurbidDevice& device, DeviceAddress sunlit_temperatures,
                                DeviceAddress shaded_temperatures, DeviceAddress source_state,
                                DeviceAddress owner_offsets, DeviceAddress leaf_area,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owners, uint32_t sample_count,
                                uint32_t owner_count, const int32_t* owner_instance_ids,
                                DeviceAddress instance_source);

// Each sample's absorbed longwave: (top + bottom) x its owner's emissivity.
void combine_turbid_longwave_optix(const optix::TurbidDevice& device, DeviceAddress top, DeviceAddress bottom,
                                   DeviceAddress owner_offsets,
                                   const turbid::TurbidEnergyBalanceOwnerParameters* owners, uint32_t sample_count,
                                   uint32_t owner_count, DeviceAddress longwave);

// One damped update of every sample into the temperatures and the output state;
// `request.owners` is replaced by the uploaded `owners`.
void solve_energy_balance_samples_optix(const optix::TurbidDevice& device, DeviceEnergyBalanceRequest request,
                                        const turbid::TurbidEnergyBalanceOwnerParameters* owners);

// The largest sample change of the active owners and whether all of their
// samples converged (a NaN change never converges).
void reduce_energy_status_optix(const optix::TurbidDevice& device, DeviceAddress change, DeviceAddress convergence,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
                                float& maximum, bool& all_converged);

// ---- turbid_field ----

// Fills the 32 bins of every cell from the resident samples and state.
void assemble_turbid_field_optix(const optix::TurbidDevice& device, DeviceAddress samples, DeviceAddress state,
                                 DeviceAddress owner_offsets, DeviceAddress cells, DeviceAddress bounds,
                                 DeviceAddress bins, uint32_t sample_count, uint32_t owner_count, uint32_t cell_count,
                                 TurbidFieldChannels channels);

// Fills the front and back source buffers (cells x 32 x wavelengths f32 each).
void assemble_turbid_observation_source_optix(
    const optix::TurbidDevice& device, DeviceAddress samples, DeviceAddress state, DeviceAddress direct_spectrum,
    DeviceAddress diffuse_spectrum, DeviceAddress owner_offsets, DeviceAddress cells, DeviceAddress bounds,
    DeviceAddress bins, DeviceAddress front_source, DeviceAddress back_source, uint32_t sample_count,
    uint32_t owner_count, uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward, const std::vector<float>& backward);

// One single-thread device lookup in owner `owner_index` of a resident field.
TurbidFieldLookupResult lookup_turbid_field_optix(const optix::TurbidDevice& device, DeviceAddress cells,
                                                  DeviceAddress bounds, DeviceAddress bins, uint32_t owner_count,
                                                  uint32_t cell_count, uint32_t owner_index, const float* position,
                                                  const float* normal, TurbidFieldSourceKind kind);

}  // namespace qaro::backend
