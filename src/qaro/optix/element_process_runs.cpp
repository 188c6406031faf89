/*
 * Runs per-element physiology, photosynthesis, energy-balance and SIF work as CUDA kernels. The
 * common path is to allocate device arrays, upload the request's spans, fill a struct of device
 * pointers and scalars, launch, wait for the device and download the results into host vectors.
 * The two workspace classes keep their arrays between calls and upload part of their inputs only
 * once, so those inputs must stay the same over a workspace's life. The free functions set up
 * their arrays anew for each call.
 */
#include "optix/element_process_runs.hpp"

#include <stdexcept>

#include "core/checks.hpp"
#include "core/physiology/element_processes.hpp"
#include "core/physiology/sif_bins.hpp"

namespace qaro::optix {
namespace {

// These labels name the failing step in error texts; the SIF functions below use labels of their
// own.
constexpr const char* kAlloc = "cudaMalloc";
constexpr const char* kUpload = "cudaMemcpy H2D";
constexpr const char* kDownload = "cudaMemcpy D2H";

// Sends count times element size through the shared size check instead of multiplying directly;
// 1000 floats give 4000 bytes. Arrays of one-byte flags pass their count as the byte size without
// it.
template <typename T>
size_t bytes_of(size_t count) {
    return backend::checked_element_count({count, sizeof(T)}, "device array");
}

// The byte count comes from the span and not from the array, so the span's length has to fit what
// the array was allocated for.
template <typename T>
void upload_span(const ProcessDeviceArray& array, const backend::RequestSpan<T>& span, const char* label) {
    array.upload(span.data, span.size * sizeof(T), label);
}

// Launch code, then the device-wide wait, each checked under its own label.
void launch_and_wait(const ProcessDevice& d, int launch_code, const char* launch_label, const char* wait_label) {
    // The kernel was already launched when the caller evaluated the `launch_code` argument. A
    // launch only queues work, so an error while the kernel runs shows up at the wait, and outputs
    // may be downloaded only after it.
    check_cuda(*d.api, launch_code, launch_label);
    check_cuda(*d.api, d.kernels->device_synchronize(), wait_label);
}

// Positions in arrays_. Two runs of inputs have a name only for their first slot: leaf inputs fill
// 2 to 9 and energy inputs 16 to 23. Their order must agree with the `leaf` and `climate` lists
// and with the bare slot numbers in execute. For example vcmax25 is leaf[2], so it is uploaded to
// slot 2 + 2 = 4 and read back as slot(4).
enum PhysiologySlot : size_t {
    kApar = 0,
    kTemperature = 1,
    kFirstLeafInput = 2,  // co2 .. quantum_yield
    kAn = 10,
    kGs = 11,
    kCi = 12,
    kPhiF = 13,
    kAbsorbedShortwave = 14,
    kAbsorbedLongwave = 15,
    kFirstEnergyInput = 16,  // air_temperature .. stomata_sides
    kTemperatureOut = 24,
    kNetRadiation = 25,
    kSensibleHeat = 26,
    kLatentHeat = 27,
};

}  // namespace

// ---- physiology ----

PhysiologyDeviceWorkspace::PhysiologyDeviceWorkspace(const ProcessDevice& device, size_t n_elements, size_t n_values)
    : device_(device), n_elements_(n_elements), n_values_(n_values) {
    // Held apart from arrays_ because it stores one byte per element, while the slots store
    // floats.
    converged_ = std::make_unique<ProcessDeviceArray>(*device.api, n_elements, kAlloc);
    // Only kApar is sized by n_values, which is elements times bands; the other slots take one
    // float per element. With 100 elements and 3 bands kApar gets 1200 bytes and each other slot
    // 400.
    for (size_t i = 0; i < kSlots; ++i)
        arrays_[i] = std::make_unique<ProcessDeviceArray>(*device.api,
                                                          bytes_of<float>(i == kApar ? n_values : n_elements), kAlloc);
}

// Runs one solve on the arrays the constructor allocated. The first call uploads the leaf and
// climate inputs and later calls reuse them, so of the array inputs only apar, temperature and the
// absorbed radiation are taken from every request. A changed vcmax25 in a second request would
// have no effect. Scalars such as the tolerance are read anew each time.
backend::PhysiologyResult PhysiologyDeviceWorkspace::execute(const backend::PhysiologyRequestView& r) {
    backend::validate_physiology_request(r);
    // Checked before the cast below, which would turn a negative count into a huge size_t.
    if (r.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    if (n != n_elements_) throw std::invalid_argument("physiology workspace shape does not match request");
    if (r.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    // The element count already matches here, so comparing the product with n_values_ settles the
    // band count: a workspace for 100 elements and 300 values accepts 3 bands only.
    if (n * static_cast<size_t>(r.n_bands) != n_values_)
        throw std::invalid_argument("physiology workspace shape does not match request");
    // The climate slots were filled either with real values or with zeros on the first call and
    // are not uploaded again, so a switch of mode would solve with the wrong contents.
    if (inputs_uploaded_ && energy_balance_mode_ != r.dynamic_energy_balance)
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");

    upload_span(*arrays_[kApar], r.apar, kUpload);
    upload_span(*arrays_[kTemperature], r.temperature, kUpload);
    // Stands in for the energy inputs when the energy balance is off, so the pointers handed to
    // the kernel refer to defined values instead of fresh device memory.
    const std::vector<float> zeros(n, 0.0f);
    const bool energy = r.dynamic_energy_balance;
    if (!inputs_uploaded_) {
        const backend::FloatSpan leaf[] = {r.co2,
                                           r.relative_humidity,
                                           r.vcmax25,
                                           r.jmax25,
                                           r.rd25,
                                           r.ball_berry_slope,
                                           r.ball_berry_intercept,
                                           r.quantum_yield};
        // The loop index is also the offset from kFirstLeafInput, so the list above must keep the
        // order of slots 2 to 9.
        for (size_t k = 0; k < 8; ++k) upload_span(*arrays_[kFirstLeafInput + k], leaf[k], kUpload);
        const backend::FloatSpan climate[] = {r.air_temperature, r.vapor_pressure, r.pressure,   r.wind,
                                              r.emissivity,      r.sidedness,      r.leaf_width, r.stomata_sides};
        // Same scheme from slot 16: wind is climate[3] and lands in slot 19, where in.wind picks
        // it up.
        for (size_t k = 0; k < 8; ++k) {
            if (energy)
                upload_span(*arrays_[kFirstEnergyInput + k], climate[k], kUpload);
            else
                arrays_[kFirstEnergyInput + k]->upload(zeros, kUpload);
        }
        // Set only after the last upload, so if one of them throws, the next call starts the whole
        // set again.
        inputs_uploaded_ = true;
        energy_balance_mode_ = energy;
    }
    // Unlike the climate inputs, absorbed radiation is sent on every call, which lets a caller
    // repeat the solve with new radiation on the same workspace.
    if (energy) {
        upload_span(*arrays_[kAbsorbedShortwave], r.absorbed_shortwave, kUpload);
        upload_span(*arrays_[kAbsorbedLongwave], r.absorbed_longwave, kUpload);
    } else {
        arrays_[kAbsorbedShortwave]->upload(zeros, kUpload);
        arrays_[kAbsorbedLongwave]->upload(zeros, kUpload);
    }

    // The struct holds device addresses, which the host must not dereference. The plain numbers
    // below follow the slot order given at PhysiologySlot.
    physiology::PhysiologyElementArrays in{};
    in.n_elements = r.n_elements;
    in.n_bands = r.n_bands;
    in.apar = slot(kApar);
    in.temperature = slot(kTemperature);
    in.co2 = slot(2);
    in.relative_humidity = slot(3);
    in.vcmax25 = slot(4);
    in.jmax25 = slot(5);
    in.rd25 = slot(6);
    in.ball_berry_slope = slot(7);
    in.ball_berry_intercept = slot(8);
    in.quantum_yield = slot(9);
    in.dynamic_energy_balance = energy ? 1 : 0;
    in.solve_temperature = r.solve_temperature ? 1 : 0;
    in.absorbed_shortwave = slot(kAbsorbedShortwave);
    in.absorbed_longwave = slot(kAbsorbedLongwave);
    in.air_temperature = slot(16);
    in.vapor_pressure = slot(17);
    in.pressure = slot(18);
    in.wind = slot(19);
    in.emissivity = slot(20);
    in.sidedness = slot(21);
    in.leaf_width = slot(22);
    in.stomata_sides = slot(23);
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    // Filled by position, so the order must follow the fields of PhysiologyOutputArrays. The byte
    // array converged_ sits between the fluorescence yield and the temperature, although it has no
    // slot of its own.
    const physiology::PhysiologyOutputArrays out{
        output_slot(kAn),           output_slot(kGs),           output_slot(kCi),
        output_slot(kPhiF),         converged_->as<uint8_t>(),  output_slot(kTemperatureOut),
        output_slot(kNetRadiation), output_slot(kSensibleHeat), output_slot(kLatentHeat)};
    launch_and_wait(device_, device_.kernels->solve_physiology(in, out, nullptr), "solve_physiology_kernel launch",
                    "solve_physiology_kernel execution");

    backend::PhysiologyResult result;
    // The convergence flags are downloaded in every mode. The temperature comes back only with the
    // energy balance on, and it is read from the output slot, not from the input that was
    // uploaded.
    result.converged = converged_->download_vector<uint8_t>(n, kDownload);
    if (energy) result.temperature = arrays_[kTemperatureOut]->download_vector<float>(n, kDownload);
    // Skipping these downloads saves transfers when the caller does not want the values; the
    // kernel is still given all output arrays. The fields of the result then keep their defaults,
    // and the heat fluxes need both this flag and the energy balance.
    if (r.report_photosynthesis) {
        result.an = arrays_[kAn]->download_vector<float>(n, kDownload);
        result.gs = arrays_[kGs]->download_vector<float>(n, kDownload);
        result.ci = arrays_[kCi]->download_vector<float>(n, kDownload);
        result.phi_f = arrays_[kPhiF]->download_vector<float>(n, kDownload);
        if (energy) {
            result.net_radiation = arrays_[kNetRadiation]->download_vector<float>(n, kDownload);
            result.sensible_heat = arrays_[kSensibleHeat]->download_vector<float>(n, kDownload);
            result.latent_heat = arrays_[kLatentHeat]->download_vector<float>(n, kDownload);
        }
    }
    result.identity = backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::physiology_solver,
                                             "optix.cuda.physiology_solver");
    return result;
}

// One solve with a workspace that lives only for this call. Callers that solve repeatedly with the
// same leaf inputs can hold a PhysiologyDeviceWorkspace instead and avoid repeated allocations and
// uploads.
backend::PhysiologyResult solve_physiology_on_device(const ProcessDevice& device,
                                                     const backend::PhysiologyRequestView& r) {
    // execute makes these checks again, but the counts are needed earlier here: they size the
    // workspace, and a negative one would become a huge allocation.
    backend::validate_physiology_request(r);
    if (r.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    if (r.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    PhysiologyDeviceWorkspace workspace(device, n, n * static_cast<size_t>(r.n_bands));
    return workspace.execute(r);
}

// ---- static photosynthesis ----

backend::PhotosynthesisProcessResult static_photosynthesis_on_device(
    const ProcessDevice& device, const backend::PhotosynthesisProcessRequestView& r) {
    // The leaf parameters in this request are given per material and not per element as in the
    // physiology solve, so the material ids travel to the device too.
    backend::validate_photosynthesis_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (r.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (r.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const DeviceApi& api = *device.api;
    const size_t n = static_cast<size_t>(r.n_elements), b = static_cast<size_t>(r.n_bands),
                 m = static_cast<size_t>(r.n_materials);
    // A size in bytes, since sizeof(float) is one of the factors, and therefore passed to the
    // arrays without bytes_of. With 10 elements and 5 bands it is 200.
    const size_t spectra = backend::checked_element_count({n, b, sizeof(float)}, "photosynthesis spectra");
    // Three sizes occur: whole spectra, one entry per element (n) and one entry per material (m).
    // The two material flag arrays hold single bytes, so m itself is their byte size.
    ProcessDeviceArray top(api, spectra, kAlloc), bottom(api, spectra, kAlloc), direct(api, spectra, kAlloc),
        wavelengths(api, bytes_of<float>(b), kAlloc), sunlit(api, bytes_of<float>(n), kAlloc),
        ids(api, bytes_of<int32_t>(n), kAlloc), active(api, m, kAlloc), fluorescent(api, m, kAlloc),
        t_sun(api, bytes_of<float>(n), kAlloc), t_shade(api, bytes_of<float>(n), kAlloc),
        vcmax(api, bytes_of<float>(m), kAlloc), jmax(api, bytes_of<float>(m), kAlloc),
        rd(api, bytes_of<float>(m), kAlloc), slope(api, bytes_of<float>(m), kAlloc),
        intercept(api, bytes_of<float>(m), kAlloc), yield(api, bytes_of<float>(m), kAlloc),
        records(api, bytes_of<physiology::PhotosynthesisElementOutputs>(n), kAlloc);
    upload_span(top, r.absorbed_top, kUpload);
    upload_span(bottom, r.absorbed_bottom, kUpload);
    upload_span(direct, r.absorbed_direct, kUpload);
    upload_span(wavelengths, r.wavelengths, kUpload);
    upload_span(sunlit, r.sunlit_fraction, kUpload);
    upload_span(ids, r.material_ids, kUpload);
    upload_span(active, r.material_active, kUpload);
    upload_span(fluorescent, r.material_fluorescent, kUpload);
    // The request's plain element_temperature serves as the sunlit temperature; the shaded one has
    // its own field. Swapping the two would not fail, since both have n floats.
    upload_span(t_sun, r.element_temperature, kUpload);
    upload_span(t_shade, r.element_temperature_shaded, kUpload);
    upload_span(vcmax, r.vcmax25, kUpload);
    upload_span(jmax, r.jmax25, kUpload);
    upload_span(rd, r.rd25, kUpload);
    upload_span(slope, r.ball_berry_slope, kUpload);
    upload_span(intercept, r.ball_berry_intercept, kUpload);
    upload_span(yield, r.quantum_yield, kUpload);

    physiology::PhotosynthesisElementArrays in{};
    in.n_elements = r.n_elements;
    in.n_bands = r.n_bands;
    in.absorbed_top = top.as<float>();
    in.absorbed_bottom = bottom.as<float>();
    in.absorbed_direct = direct.as<float>();
    in.wavelengths = wavelengths.as<float>();
    in.sunlit_fraction = sunlit.as<float>();
    in.material_ids = ids.as<int32_t>();
    in.material_active = active.as<uint8_t>();
    in.material_fluorescent = fluorescent.as<uint8_t>();
    in.temperature_sunlit = t_sun.as<float>();
    in.temperature_shaded = t_shade.as<float>();
    in.vcmax25 = vcmax.as<float>();
    in.jmax25 = jmax.as<float>();
    in.rd25 = rd.as<float>();
    in.ball_berry_slope = slope.as<float>();
    in.ball_berry_intercept = intercept.as<float>();
    in.quantum_yield = yield.as<float>();
    // CO2 and relative humidity are single values for all elements here, whereas the physiology
    // solve takes an array of each.
    in.co2 = r.co2;
    in.relative_humidity = r.relative_humidity;
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    launch_and_wait(
        device,
        device.kernels->static_photosynthesis(in, records.as<physiology::PhotosynthesisElementOutputs>(), nullptr),
        "execute_photosynthesis_process_static kernel launch",
        "execute_photosynthesis_process_static kernel execution");
    // The kernel writes one record per element, so a single download brings back all outputs.
    const std::vector<physiology::PhotosynthesisElementOutputs> host =
        records.download_vector<physiology::PhotosynthesisElementOutputs>(n, kDownload);
    // The result is sized first because the loop stores by index. Each record is then spread over
    // the result's per-field arrays at position e.
    backend::PhotosynthesisProcessResult result = physiology::sized_photosynthesis_result(n);
    for (size_t e = 0; e < n; ++e) physiology::store_photosynthesis_element(host[e], e, result);
    result.identity =
        backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::photosynthesis_process_static,
                               "optix.cuda.photosynthesis_process_static");
    return result;
}

// ---- fixed-energy solve ----

FixedEnergyDeviceWorkspace::FixedEnergyDeviceWorkspace(const ProcessDevice& device,
                                                       const backend::EnergyBalanceProcessRequestView& r)
    : device_(device),
      request_(&r),
      n_(r.n_elements > 0 ? static_cast<size_t>(r.n_elements) : 0),
      active_(*device.api, n_, kAlloc),
      temperature_(*device.api, bytes_of<float>(n_), kAlloc),
      absorbed_shortwave_(*device.api, bytes_of<float>(n_), kAlloc),
      absorbed_longwave_(*device.api, bytes_of<float>(n_), kAlloc),
      emissivity_(*device.api, bytes_of<float>(n_), kAlloc),
      sidedness_(*device.api, bytes_of<float>(n_), kAlloc),
      sensible_derivative_(*device.api, bytes_of<float>(n_), kAlloc),
      latent_coefficient_(*device.api, bytes_of<float>(n_), kAlloc),
      ground_heat_(*device.api, bytes_of<float>(n_), kAlloc),
      temperature_out_(*device.api, bytes_of<float>(n_), kAlloc),
      net_radiation_(*device.api, bytes_of<float>(n_), kAlloc),
      sensible_heat_(*device.api, bytes_of<float>(n_), kAlloc),
      latent_heat_(*device.api, bytes_of<float>(n_), kAlloc),
      emitted_longwave_(*device.api, bytes_of<float>(n_), kAlloc),
      converged_(*device.api, n_, kAlloc) {
    // Inputs that stay fixed over all solves are uploaded once. The constructor keeps the address
    // of the request and solve reads its scalars through it, so the request must outlive the
    // workspace. A count below 1 gives n_ = 0 here and is refused in solve.
    upload_span(active_, r.active, kUpload);
    upload_span(emissivity_, r.emissivity, kUpload);
    upload_span(sidedness_, r.sidedness, kUpload);
    upload_span(sensible_derivative_, r.sensible_derivative, kUpload);
    upload_span(latent_coefficient_, r.latent_coefficient, kUpload);
    upload_span(ground_heat_, r.ground_heat, kUpload);
}

// Has two uses. With `solve` true the kernel gets the Newton iteration limit, and the new
// temperature and convergence flags come back. With `solve` false it gets a limit of 0, and the
// fluxes are downloaded as well. The output temperature is not carried over to the next call on
// the device, so the caller passes it in again.
backend::EnergyBalanceElementResult FixedEnergyDeviceWorkspace::solve(const std::vector<float>& temperature,
                                                                      const std::vector<float>& absorbed_shortwave,
                                                                      const std::vector<float>& absorbed_longwave,
                                                                      bool solve) {
    const backend::EnergyBalanceProcessRequestView& r = *request_;
    if (r.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    temperature_.upload(temperature, kUpload);
    // Shortwave is taken from the first call only; a different vector in a later call is ignored.
    // Longwave and temperature are uploaded each time.
    if (!shortwave_uploaded_) {
        absorbed_shortwave_.upload(absorbed_shortwave, kUpload);
        shortwave_uploaded_ = true;
    }
    absorbed_longwave_.upload(absorbed_longwave, kUpload);
    physiology::FixedEnergyElementArrays in{};
    in.n_elements = r.n_elements;
    in.active = active_.as<uint8_t>();
    in.temperature = temperature_.as<float>();
    in.absorbed_shortwave = absorbed_shortwave_.as<float>();
    in.absorbed_longwave = absorbed_longwave_.as<float>();
    in.emissivity = emissivity_.as<float>();
    in.sidedness = sidedness_.as<float>();
    in.sensible_derivative = sensible_derivative_.as<float>();
    in.latent_coefficient = latent_coefficient_.as<float>();
    in.ground_heat = ground_heat_.as<float>();
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    // Zero iterations mark the evaluation pass, which shares the kernel and its inputs with the
    // solving pass.
    in.max_iterations = solve ? r.newton_max_iterations : 0;
    in.tolerance = r.newton_tolerance;
    // Filled by position; here the convergence flags come last, unlike in the physiology outputs.
    const physiology::SurfaceEnergyOutputArrays out{temperature_out_.as<float>(),  net_radiation_.as<float>(),
                                                    sensible_heat_.as<float>(),    latent_heat_.as<float>(),
                                                    emitted_longwave_.as<float>(), converged_.as<uint8_t>()};
    launch_and_wait(device_, device_.kernels->solve_fixed_energy(in, out, nullptr), "fixed energy kernel launch",
                    "fixed energy kernel execution");
    backend::EnergyBalanceElementResult result;
    result.temperature = temperature_out_.download_vector<float>(n_, kDownload);
    result.converged = converged_.download_vector<uint8_t>(n_, kDownload);
    // While iterating, the caller gets only temperature and convergence, which spares four
    // downloads per call.
    if (!solve) {
        result.net_radiation = net_radiation_.download_vector<float>(n_, kDownload);
        result.sensible_heat = sensible_heat_.download_vector<float>(n_, kDownload);
        result.latent_heat = latent_heat_.download_vector<float>(n_, kDownload);
        result.emitted_longwave = emitted_longwave_.download_vector<float>(n_, kDownload);
    }
    return result;
}

// ---- SIF finalisation ----

backend::SifProcessResult finalize_sif_on_device(const ProcessDevice& device, const backend::SifProcessRequestView& r) {
    backend::validate_sif_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    if (r.n_bands < 1) throw std::invalid_argument("SIF n_bands must be positive");
    // The selected bands are a subset of the request's bands, so their count cannot exceed
    // n_bands; it sizes the output spectra.
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    if (r.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const DeviceApi& api = *device.api;
    const char* alloc = "cudaMalloc(SIF)";
    const char* up = "cudaMemcpy(SIF H2D)";
    const char* down = "cudaMemcpy(SIF D2H)";
    const size_t E = static_cast<size_t>(r.n_elements), B = static_cast<size_t>(r.n_bands),
                 K = static_cast<size_t>(r.n_selected_bands), M = static_cast<size_t>(r.n_materials);
    // Both sizes are in bytes. With 4 elements, 10 bands and 2 selected bands the input spectra
    // take 160 bytes each and the selected output spectra 32.
    const size_t spectra = backend::checked_element_count({E, B, sizeof(float)}, "SIF spectra");
    const size_t selected = backend::checked_element_count({E, K, sizeof(float)}, "SIF selected spectra");
    ProcessDeviceArray top(api, spectra, alloc), bottom(api, spectra, alloc), ids(api, bytes_of<int32_t>(E), alloc),
        bands(api, bytes_of<int32_t>(K), alloc), material_yield(api, bytes_of<float>(M), alloc),
        element_yield(api, bytes_of<float>(E), alloc), phi(api, bytes_of<float>(E), alloc),
        top_out(api, selected, alloc), bottom_out(api, selected, alloc);
    upload_span(top, r.absorbed_top, up);
    upload_span(bottom, r.absorbed_bottom, up);
    upload_span(ids, r.material_ids, up);
    upload_span(material_yield, r.material_phi_f, up);
    upload_span(bands, r.selected_band_indices, up);
    // Yields per element are optional. Without them the array is filled with zeros so that its
    // contents are defined, and has_element_phi_f tells the kernel which case holds, since a yield
    // of zero alone could not.
    const bool has_element_yield = r.element_phi_f.given();
    if (has_element_yield)
        upload_span(element_yield, r.element_phi_f, up);
    else
        element_yield.upload(std::vector<float>(E, 0.0f), up);
    SifFinalizeArrays a{};
    a.n_elements = r.n_elements;
    a.n_bands = r.n_bands;
    a.n_selected = r.n_selected_bands;
    a.has_element_phi_f = has_element_yield ? 1 : 0;
    a.absorbed_top = top.as<float>();
    a.absorbed_bottom = bottom.as<float>();
    a.material_ids = ids.as<int32_t>();
    a.material_phi_f = material_yield.as<float>();
    a.selected_band_indices = bands.as<int32_t>();
    a.element_phi_f = element_yield.as<float>();
    // From here on the pointers are outputs: one yield per element, then the two spectra reduced
    // to the selected bands.
    a.phi_f = phi.as<float>();
    a.selected_top = top_out.as<float>();
    a.selected_bottom = bottom_out.as<float>();
    launch_and_wait(device, device.kernels->finalize_sif(a, nullptr), "finalize_sif_process_kernel launch",
                    "finalize_sif_process_kernel execution");
    backend::SifProcessResult result;
    result.phi_f = phi.download_vector<float>(E, down);
    // download_vector takes a count of floats, so E * K is used and not `selected`, which is that
    // count times four.
    result.absorbed_top = top_out.download_vector<float>(E * K, down);
    result.absorbed_bottom = bottom_out.download_vector<float>(E * K, down);
    result.identity =
        backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::sif_process_finalization,
                               "optix.cuda.sif_process_finalization");
    return result;
}

// ---- SIF source assembly ----

backend::SifSourceAssemblyResult assemble_sif_source_on_device(const ProcessDevice& device,
                                                               const backend::SifSourceAssemblyRequestView& r) {
    backend::validate_sif_source_assembly_request(r);
    if (r.n_instances < 1) throw std::invalid_argument("n_instances must be positive");
    if (r.cell_stride < 1) throw std::invalid_argument("SIF cell_stride must be positive");
    if (r.theta_bins < 1 || r.phi_bins < 1) throw std::invalid_argument("SIF orientation dimensions must be positive");
    if (r.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    // Short names for the array shapes below: instances, samples, bands, cells per instance and
    // orientation bins, the last being theta times phi bins. With 3 theta and 4 phi bins O is 12.
    const size_t I = static_cast<size_t>(r.n_instances), N = static_cast<size_t>(r.n_samples),
                 B = static_cast<size_t>(r.n_bands), S = static_cast<size_t>(r.cell_stride),
                 O = static_cast<size_t>(r.theta_bins) * static_cast<size_t>(r.phi_bins);
    // Unlike the sizes above this is a number of floats, not bytes. For 2 instances, 8 cells, 12
    // orientations and 3 bands it is 576. It bounds the other output shapes, because each of them
    // leaves out one or more factors that are at least 1.
    const size_t joint = backend::checked_element_count({I, S, O, B}, "SIF joint field");
    // Called for its check alone: the count may fit where the same count times four does not.
    backend::checked_element_count({joint, sizeof(float)}, "SIF joint field");
    // O is computed as size_t but handed to the kernel as int32_t further down, so its range is
    // checked before that cast.
    backend::require_native_index(O, "SIF orientation bins");
    const DeviceApi& api = *device.api;
    const char* alloc = "cudaMalloc SIF";
    const char* up = "cudaMemcpy SIF H2D";
    const char* down = "cudaMemcpy SIF D2H";
    // Positions, normals, grid dimensions and bounds have three components per entry. The two
    // source arrays hold one float for each pair of band and sample.
    ProcessDeviceArray positions(api, bytes_of<float>(3 * N), alloc), normals(api, bytes_of<float>(3 * N), alloc),
        ids(api, bytes_of<int32_t>(N), alloc), dims(api, bytes_of<int32_t>(3 * I), alloc),
        source(api, bytes_of<float>(B * N), alloc), direct(api, bytes_of<float>(B * N), alloc),
        lo(api, bytes_of<float>(3 * I), alloc), hi(api, bytes_of<float>(3 * I), alloc);
    upload_span(positions, r.positions, up);
    upload_span(normals, r.normals, up);
    upload_span(ids, r.instance_ids, up);
    upload_span(dims, r.grid_dims, up);
    upload_span(source, r.source_band_major, up);
    upload_span(direct, r.direct_source_band_major, up);
    upload_span(lo, r.bounds_min, up);
    upload_span(hi, r.bounds_max, up);
    ProcessDeviceArray spatial(api, bytes_of<float>(I * S * B), alloc),
        orientation(api, bytes_of<float>(I * O * B), alloc), joint_field(api, bytes_of<float>(joint), alloc),
        direct_joint(api, bytes_of<float>(joint), alloc), total(api, bytes_of<float>(I * B), alloc),
        direct_total(api, bytes_of<float>(I * B), alloc), spatial_counts(api, bytes_of<uint32_t>(I * S), alloc),
        orientation_counts(api, bytes_of<uint32_t>(I * O), alloc),
        joint_counts(api, bytes_of<uint32_t>(I * S * O), alloc), instance_counts(api, bytes_of<uint32_t>(I), alloc);
    // Fresh device memory has undefined contents, so the outputs are cleared before the launch; a
    // cell that the kernel leaves untouched then reads as zero. An output added later belongs in
    // this list as well.
    for (const ProcessDeviceArray* a : {&spatial, &orientation, &joint_field, &direct_joint, &total, &direct_total,
                                        &spatial_counts, &orientation_counts, &joint_counts, &instance_counts})
        check_cuda(api, device.kernels->zero_fill(a->ptr(), a->bytes()), "cudaMemset SIF");
    physiology::SifAssemblyArrays in{};
    in.n_instances = r.n_instances;
    in.n_samples = r.n_samples;
    in.n_bands = r.n_bands;
    in.cell_stride = r.cell_stride;
    in.theta_bins = r.theta_bins;
    in.phi_bins = r.phi_bins;
    in.orientations = static_cast<int32_t>(O);
    in.positions = positions.as<float>();
    in.normals = normals.as<float>();
    in.instance_ids = ids.as<int32_t>();
    in.grid_dims = dims.as<int32_t>();
    in.source = source.as<float>();
    in.direct_source = direct.as<float>();
    in.bounds_min = lo.as<float>();
    in.bounds_max = hi.as<float>();
    // Filled by position: six float fields first, then four arrays of unsigned counts, in the same
    // order as the list cleared above.
    const physiology::SifAssemblyOutputs out{spatial.as<float>(),
                                             orientation.as<float>(),
                                             joint_field.as<float>(),
                                             direct_joint.as<float>(),
                                             total.as<float>(),
                                             direct_total.as<float>(),
                                             spatial_counts.as<uint32_t>(),
                                             orientation_counts.as<uint32_t>(),
                                             joint_counts.as<uint32_t>(),
                                             instance_counts.as<uint32_t>()};
    launch_and_wait(device, device.kernels->assemble_sif(in, out, nullptr), "SIF assembly kernel launch",
                    "SIF assembly kernel execution");
    // The totals and the counts per instance are not copied to the host; the result carries the
    // fields and the counts per cell, per orientation and per pair of both.
    backend::SifSourceAssemblyResult result;
    // Each count repeats the shape used at allocation, so a changed shape has to be changed in
    // both places.
    result.spatial_field = spatial.download_vector<float>(I * S * B, down);
    result.orientation_field = orientation.download_vector<float>(I * O * B, down);
    result.joint_field = joint_field.download_vector<float>(joint, down);
    result.direct_joint_field = direct_joint.download_vector<float>(joint, down);
    result.spatial_counts = spatial_counts.download_vector<uint32_t>(I * S, down);
    result.orientation_counts = orientation_counts.download_vector<uint32_t>(I * O, down);
    result.joint_counts = joint_counts.download_vector<uint32_t>(I * S * O, down);
    result.identity = backend::make_identity(
        backend::NativeBackend::optix, backend::NativeWorkflow::sif_source_assembly, "optix.cuda.sif_source_assembly");
    return result;
}

}  // namespace qaro::optix
