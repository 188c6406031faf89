#pragma once
// The element processes of the OptiX backend on the device: uploads, one launch
// of the kernel that runs the shared per-element body, a device-wide wait, and
// the downloads. Requests are validated exactly as on the CPU before any device
// call; CUDA failures read "<label>: <CUDA error text>" and release every
// array.
#include <array>
#include <memory>
#include <vector>

#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "optix/process_device_arrays.hpp"
#include "optix/process_kernels.hpp"

namespace qaro::optix {

// What a device process runs on: the CUDA calls and the kernels.
struct ProcessDevice {
    const DeviceApi* api;
    const ProcessKernels* kernels;
};

// Device arrays of the physiology solve, kept across the calls of one coupled
// process: the first call fixes the energy-balance mode and uploads the inputs
// that do not change; later calls refresh APAR, temperature and absorbed
// radiation.
class PhysiologyDeviceWorkspace {
public:
    PhysiologyDeviceWorkspace(const ProcessDevice& device, size_t n_elements, size_t n_values);
    backend::PhysiologyResult execute(const backend::PhysiologyRequestView& request);

    static constexpr size_t kSlots = 28;

private:
    ProcessDevice device_;
    size_t n_elements_;
    size_t n_values_;
    std::unique_ptr<ProcessDeviceArray> converged_;
    std::array<std::unique_ptr<ProcessDeviceArray>, kSlots> arrays_;
    bool inputs_uploaded_ = false;
    bool energy_balance_mode_ = false;

    const float* slot(size_t i) const { return arrays_[i]->as<float>(); }
    float* output_slot(size_t i) const { return arrays_[i]->as<float>(); }
};

backend::PhysiologyResult solve_physiology_on_device(const ProcessDevice& device,
                                                     const backend::PhysiologyRequestView& request);

backend::PhotosynthesisProcessResult static_photosynthesis_on_device(
    const ProcessDevice& device, const backend::PhotosynthesisProcessRequestView& request);

// Device arrays of the surface energy balance of one energy-balance process;
// the fixed element properties are uploaded at construction, the absorbed
// shortwave radiation on the first solve.
class FixedEnergyDeviceWorkspace {
public:
    FixedEnergyDeviceWorkspace(const ProcessDevice& device, const backend::EnergyBalanceProcessRequestView& request);
    backend::EnergyBalanceElementResult solve(const std::vector<float>& temperature,
                                              const std::vector<float>& absorbed_shortwave,
                                              const std::vector<float>& absorbed_longwave, bool solve);

private:
    ProcessDevice device_;
    const backend::EnergyBalanceProcessRequestView* request_;
    size_t n_;
    ProcessDeviceArray active_, temperature_, absorbed_shortwave_, absorbed_longwave_, emissivity_, sidedness_,
        sensible_derivative_, latent_coefficient_, ground_heat_, temperature_out_, net_radiation_, sensible_heat_,
        latent_heat_, emitted_longwave_, converged_;
    bool shortwave_uploaded_ = false;
};

backend::SifProcessResult finalize_sif_on_device(const ProcessDevice& device,
                                                 const backend::SifProcessRequestView& request);

backend::SifSourceAssemblyResult assemble_sif_source_on_device(const ProcessDevice& device,
                                                               const backend::SifSourceAssemblyRequestView& request);

}  // namespace qaro::optix
