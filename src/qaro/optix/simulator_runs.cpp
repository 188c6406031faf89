// The Simulator's transport runs: argument checks on the host, buffers sized by
// checked products, launch records, launches and downloads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/radiation_input_checks.hpp"
#include "core/checks.hpp"
#include "core/max_depth_override.hpp"
#include "core/photon_grid.hpp"
#include "core/unit_vectors.hpp"
#include "optix/device_checks.hpp"
#include "optix/lidar_run_plan.hpp"
#include "optix/run_planning.hpp"
#include "optix/run_spectra_checks.hpp"
#include "optix/sbt_records.hpp"
#include "optix/simulator.hpp"

namespace qaro {

using namespace optix;

namespace {

constexpr const char* kSceneNotBuilt = "Scene not built. Call scene.build() first.";

// The values index both lidar_buffers_ and kLidarLabels, so the order here and in the label table
// must change together. They run from 0 to 11.
enum LidarBuffer : size_t {
    kOrigins,
    kDirections,
    kBeamXy,
    kBeamWeights,
    kRawWaveform,
    kConvolvedWaveform,
    kKernel,
    kActiveRanges,
    kReturnSlots,
    kPeakCounts,
    kDirectPoints,
    kDirectCount
};

// Entry k names the buffer whose enum value is k: kKernel is 6 and finds "lidar convolution
// kernel". A new buffer needs a label at the same position and a larger array.
constexpr const char* kLidarLabels[12] = {
    "lidar pulse origins",      "lidar pulse directions", "lidar beam xy",
    "lidar beam weights",       "lidar raw waveform",     "lidar convolved waveform",
    "lidar convolution kernel", "lidar active ranges",    "lidar return slots",
    "lidar peak counts",        "lidar direct points",    "lidar direct count"};

// Converts element by element; for the flux grids this narrows the doubles tallied on the device
// to the floats of the result.
template <typename T>
std::vector<float> as_floats(const std::vector<T>& values) {
    return std::vector<float>(values.begin(), values.end());
}

// Maps negative counts to 0 before the unsigned cast, since -1 would otherwise become the largest
// 64-bit value in a size product.
uint64_t positive(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

// The old record is freed before the new one is uploaded, so a binding table that still holds the
// old address is stale. Callers must assign the returned address to their table before launching.
DevicePtr Simulator::raygen_record(DevicePtr& record, OptixProgramGroup group, const char* label) {
    free_device(record);
    const auto bytes = header_only_record(pipelines_->pack_header, group, label);
    record = upload_record(bytes.data(), bytes.size(), label);
    return record;
}

// Copies the current buffer addresses into the record, so it has to be called after
// allocate_buffers; a later reallocation would leave the record pointing at freed memory.
LaunchParams Simulator::path_launch_record(const SceneData& scene, uint32_t width, uint32_t height, uint32_t paths,
                                           int bands, int max_depth, int rr_depth, int spp) const {
    // Starts from zero so that fields not set here, such as the flux grids, read as null or 0
    // until the caller fills them.
    LaunchParams lp = zeroed_launch_params();
    lp.width = width;
    lp.height = height;
    lp.scene = scene;
    lp.hits = hits_;
    lp.rngs = rngs_;
    lp.throughput = tp_;
    lp.radiance = rad_;
    lp.num_paths = paths;
    lp.num_bands = static_cast<uint32_t>(bands);
    lp.max_depth = max_depth;
    lp.rr_depth = rr_depth;
    lp.spp = spp;
    return lp;
}

// Reuses one launch record for the whole run, changing just the fields that differ per batch, and
// returns the number of batches. The other fields, including the output grids, must be set before
// the call.
uint32_t Simulator::run_photon_batches(LaunchParams& lp, int64_t num_photons, const ShaderBindingTable& sbt,
                                       const BatchLabels& labels, const ProgressCallback& progress) {
    const auto start = std::chrono::system_clock::now();
    int64_t done = 0;
    uint32_t k = 0;
    for (const PhotonBatch& b : photon_batches(num_photons)) {
        // Batches get indices 0, 1, 2 and so on. The launch index selects the random streams, so
        // repeating one would trace the same samples again instead of adding new ones.
        lp.sample_offset = lp.launch_index = k;
        lp.height = b.rows;
        // Counts the launch slots in whole rows, while batch_photons carries the photons really
        // asked for; the two can differ when the photons do not fill the last row.
        lp.num_paths = b.rows * static_cast<uint32_t>(kPhotonLaunchWidth);
        lp.batch_photons = static_cast<int32_t>(b.photons);
        upload_params(lp, labels.params);
        launch(pipeline_, context_.stream_handle(), sbt, static_cast<uint32_t>(kPhotonLaunchWidth), b.rows,
               labels.launch);
        // Waits for the batch to finish before the next pass uploads new parameters, and before
        // progress reports these photons as done.
        check_cuda_status(api(), kernels_->device_synchronize(), labels.sync);
        done += b.photons;
        ++k;
        // The callback is optional and receives the running photon total, the requested total and
        // the elapsed milliseconds.
        if (progress) progress(static_cast<long>(done), static_cast<long>(num_photons), elapsed_ms(start));
    }
    return k;
}

// ---- energy balance (one band) ----

Simulator::EnergyBalanceDeviceResult Simulator::run_energy_balance_device(SceneManager& scene,
                                                                          const EnergyBalanceParams& p) {
    // Returns device addresses, not copies: the simulator keeps ownership, and the next energy
    // balance run overwrites or replaces the buffers, so callers must read them before then.
    if (!scene.is_built()) throw std::runtime_error(kSceneNotBuilt);
    init();
    init_eb_pipeline();
    build_sbt_eb(scene);
    const size_t n = scene.n_primitives();
    if (n == 0) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    if (p.n_samples < 1) throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    // Albedos are read per primitive: a different count would read past them.
    const bool albedos = p.sw_albedos != nullptr && p.sw_albedos_count > 0;
    if (albedos && p.sw_albedos_count != n)
        throw std::invalid_argument("run_energy_balance: sw_albedos must have one value per primitive");
    backend::require_sun_direction(p.sun_dir_x, p.sun_dir_y, p.sun_dir_z);
    backend::require_radiance(p.sun_irradiance, "sun_irradiance");
    backend::require_radiance(p.sky_diffuse_radiance, "sky_diffuse_radiance");
    backend::require_radiance(p.sky_lw_radiance, "sky_lw_radiance");
    // Reads n values through the raw pointer, so it depends on the count check above having
    // passed.
    if (albedos) backend::require_unit_interval_values(p.sw_albedos, n, "sw_albedos");
    // The stored count is cleared before the buffers are replaced and set again after both
    // succeed. If an allocation throws, the next call sees 0 and allocates anew rather than
    // trusting half-replaced buffers.
    if (eb_count_ != n) {
        eb_count_ = 0;
        replace_device(eb_top_, n * 4, "eb top alloc");
        replace_device(eb_bottom_, n * 4, "eb bot alloc");
        eb_count_ = n;
    }
    // The buffers are kept between calls with the same primitive count, so without zeroing they
    // would still hold the previous transport's values.
    zero_device(eb_top_, n * 4, "eb top zero");
    zero_device(eb_bottom_, n * 4, "eb bot zero");
    scene.ensure_instance_lookup_tables();  // the programs place each primitive's triangle through them
    const SceneData data = scene.get_scene_data();
    // The launch needs the parameter buffer but none of the path buffers, so a first run allocates
    // for a single path. The band count is raised to at least 1.
    if (params_ == 0) allocate_buffers(1, std::max(data.num_bands, 1));
    if (albedos) {
        // Follows the same clear-then-set order as eb_count_, so a failed allocation is not
        // mistaken for a usable buffer of the old size.
        if (eb_albedo_count_ != p.sw_albedos_count) {
            eb_albedo_count_ = 0;
            replace_device(eb_albedos_, p.sw_albedos_count * 4, "eb sw_albedos alloc");
            eb_albedo_count_ = p.sw_albedos_count;
        }
        // Uploads on each call with albedos, even when the count is unchanged, because the values
        // may differ.
        check_cuda_status(api(), api().copy_to_device(eb_albedos_, p.sw_albedos, p.sw_albedos_count * 4),
                          "eb sw_albedos upload");
    }
    LaunchParams lp = zeroed_launch_params();
    lp.scene = data;
    lp.eb_band_type = p.band_type;
    lp.eb_n_samples = p.n_samples;
    // One fixed stream set on every call: repeated transports (the coupled
    // processes' iterations) sample the same rays, so their loop is deterministic.
    lp.launch_index = kEnergyBalanceLaunchIndex;
    lp.eb_sun_irradiance = p.sun_irradiance;
    lp.eb_sky_diffuse_radiance = p.sky_diffuse_radiance;
    lp.eb_sky_lw_radiance = p.sky_lw_radiance;
    lp.eb_sun_dir[0] = p.sun_dir_x;
    lp.eb_sun_dir[1] = p.sun_dir_y;
    lp.eb_sun_dir[2] = p.sun_dir_z;
    lp.eb_top = eb_top_;
    // A null address tells the programs that there is no bottom side. The returned result carries
    // the same 0, which makes run_energy_balance skip that download.
    lp.eb_bottom = p.two_sided ? eb_bottom_ : 0;
    lp.eb_sw_albedos = albedos ? eb_albedos_ : 0;
    upload_params(lp, "params eb");
    const std::vector<uint32_t> triangles = scene.instance_triangle_counts();
    // The launch is a box of triangle by instance by sample. Instances with 2, 12 and 5 triangles
    // give width 12 and height 3; with 16 samples that is 576 launch indices, some of them past
    // the end of a smaller instance.
    const uint32_t width = triangles.empty() ? 0 : *std::max_element(triangles.begin(), triangles.end());
    const uint32_t height = static_cast<uint32_t>(scene.num_instances());
    if (width == 0 || height == 0) throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    check_optix(pipelines_->launch(eb_pipeline_, context_.stream_handle(), params_, sizeof(LaunchParams), sbt_eb_,
                                   width, height, static_cast<uint32_t>(p.n_samples)),
                "launch eb");
    // The launch is asynchronous, so this wait is what makes the returned buffers complete for the
    // caller.
    check_cuda_status(api(), kernels_->device_synchronize(), "sync eb");
    return {eb_top_, p.two_sided ? eb_bottom_ : 0, static_cast<uint32_t>(n)};
}

physiology::IncidentRadiation Simulator::run_energy_balance(SceneManager& scene, const EnergyBalanceParams& p) {
    // Runs the device version and copies its buffers to the host at once, so the result survives
    // later runs. The bottom vector stays empty for a one-sided run.
    const EnergyBalanceDeviceResult r = run_energy_balance_device(scene, p);
    physiology::IncidentRadiation out;
    out.top = download<float>(r.top, r.primitives, "download eb top");
    if (r.bottom != 0) out.bottom = download<float>(r.bottom, r.primitives, "download eb bot");
    return out;
}

// ---- lidar ----

Simulator::LiDARResult Simulator::simulate_lidar(SceneManager& scene, const LiDARLaunchParams& p) {
    // Runs in one of two modes. Waveform mode bins returns into waveforms, then a CUDA kernel
    // convolves them and finds peaks; direct mode has the launch write points straight into a list
    // with a counter. Each mode fills its own buffers and launch fields, and the rest stay null.
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    init();
    if (p.num_pulses < 1) throw std::runtime_error("No pulses to simulate.");
    // Everything the launch will read is checked before any device work.
    const size_t coordinates = checked_device_elements({positive(p.num_pulses), 3}, "LiDAR pulses");
    // Four pulses need at least 12 values in each array. Longer arrays are accepted, and the
    // values beyond the pulse count are not uploaded.
    if (p.pulse_origins.size() < coordinates || p.pulse_directions.size() < coordinates)
        throw std::invalid_argument(
            "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
    LidarRunArguments args;
    args.num_pulses = p.num_pulses;
    args.beam_samples_per_dim = p.beam_samples_per_dim;
    args.range_resolution = p.range_resolution;
    args.min_range = p.min_range;
    args.max_range = p.max_range;
    args.num_wavelengths = p.num_wavelengths;
    args.pulse_fwhm_ns = p.pulse_fwhm_ns;
    args.max_returns_per_pulse = p.max_returns_per_pulse;
    args.direct_mode = p.direct_mode;
    // The plan supplies the beam samples, bins, paths and return slots from which the buffers and
    // the launch size below are taken.
    const LidarRunPlan plan = plan_lidar_run(args);
    backend::SpectralUse use;  // every material hit is read at its offset, per wavelength
    use.values_per_material = p.num_wavelengths;
    check_scene_spectra(scene, use);
    build_lidar_pipeline();

    // May replace the buffer, so it has to come before any upload to it and before its address is
    // copied into the launch record or the postprocess arguments.
    const auto grow = [this](LidarBuffer b, size_t bytes) {
        ensure_lidar_buffer(lidar_buffers_[b].ptr, lidar_buffers_[b].capacity, bytes, kLidarLabels[b]);
    };
    // A zero-byte upload is skipped, so an empty source never reaches the CUDA copy call. The
    // destination must already be large enough.
    const auto put = [this](LidarBuffer b, const void* data, size_t bytes, const char* label) {
        if (bytes != 0) check_cuda_status(api(), api().copy_to_device(lidar_buffers_[b].ptr, data, bytes), label);
    };
    const size_t pulses = static_cast<size_t>(p.num_pulses);
    // Twelve bytes per pulse are the three floats of one origin or direction.
    grow(kOrigins, pulses * 12);
    grow(kDirections, pulses * 12);
    put(kOrigins, p.pulse_origins.data(), pulses * 12, "up_ori");
    // Beam footprints and return positions are laid out along unit directions.
    put(kDirections, unit_vectors_of(p.pulse_directions.data(), pulses).data(), pulses * 12, "up_dir");
    const SceneData data = scene.get_scene_data();
    const int bands = std::max(data.num_bands, 1);
    // Buffers from an earlier run are kept when they hold enough paths. The null check covers a
    // simulator that has not allocated anything yet, including its parameter buffer.
    if (plan.paths > static_cast<size_t>(std::max(buffer_paths_, 0)) || params_ == 0)
        allocate_buffers(static_cast<int>(plan.paths), bands);
    std::vector<float> beam_xy;
    // Interleaves the two offset arrays into pairs, offset_b first. Offsets b {0, 0.5} and a {0,
    // -0.25} become 0, 0, 0.5, -0.25.
    for (int32_t k = 0; k < plan.beam_samples; ++k) {
        beam_xy.push_back(plan.beam.offset_b[k]);
        beam_xy.push_back(plan.beam.offset_a[k]);
    }
    const size_t beam = static_cast<size_t>(plan.beam_samples);
    grow(kBeamXy, beam * 8);
    grow(kBeamWeights, beam * 4);
    // Sizes follow the element layouts: two 32-bit values per pulse for the active ranges, eight
    // floats per return slot and one 32-bit count per pulse. The slot size must match the factor
    // of 8 in the download below.
    if (!p.direct_mode) {
        const size_t wave_bytes = plan.waveform_values * 4;
        grow(kRawWaveform, wave_bytes);
        grow(kConvolvedWaveform, wave_bytes);
        grow(kKernel, plan.kernel.taps.size() * 4);
        grow(kActiveRanges, pulses * 8);
        grow(kReturnSlots, plan.return_slots * 32);
        grow(kPeakCounts, pulses * 4);
        put(kBeamXy, beam_xy.data(), beam * 8, "up_beam");
        put(kBeamWeights, plan.beam.weights.data(), beam * 4, "up_bw");
        put(kKernel, plan.kernel.taps.data(), plan.kernel.taps.size() * 4, "up_conv_kernel");
        // These buffers outlive the run, so both waveforms are cleared to keep an earlier run's
        // energy out of this one.
        zero_device(lidar_buffers_[kRawWaveform].ptr, wave_bytes, "zero_wf");
        zero_device(lidar_buffers_[kConvolvedWaveform].ptr, wave_bytes, "zero_convolved_wf");
    } else {
        // Room for one point of six floats per pulse, the same number that the launch record gives
        // as the capacity.
        grow(kDirectPoints, pulses * 24);
        grow(kDirectCount, 4);
        // The counter must start at 0, or this run's points would be counted on top of those from
        // the last one.
        zero_device(lidar_buffers_[kDirectCount].ptr, 4, "zero_dcnt");
        // Eight bytes are one offset pair and the next line's four are one weight: direct mode
        // uploads just the first beam sample.
        put(kBeamXy, beam_xy.data(), 8, "up_beam");
        put(kBeamWeights, plan.beam.weights.data(), 4, "up_bw");
    }
    // The table is rebuilt on every run: a rebuilt mesh keeps the scene and its
    // instance handle but changes the hit records.
    build_sbt(scene);
    // Created once and kept, unlike the table above, because this record holds a program header
    // and no scene data.
    if (rg_lidar_ == 0) {
        const auto bytes = header_only_record(pipelines_->pack_header, lidar_group_, "sbt_lidar");
        rg_lidar_ = upload_record(bytes.data(), bytes.size(), "sbt_lidar");
    }
    // Copies the table just built and swaps in the lidar raygen record, so hits and misses use the
    // current scene's records. The copy must therefore come after build_sbt.
    sbt_lidar_ = sbt_backward_;
    sbt_lidar_.raygen_record = rg_lidar_;

    LaunchParams lp = zeroed_launch_params();
    lp.scene = data;
    lp.hits = hits_;
    lp.num_paths = static_cast<uint32_t>(plan.paths);
    lp.num_bands = static_cast<uint32_t>(data.num_bands);
    lp.max_depth = 1;
    lp.rr_depth = 999;
    // A fixed launch index gives each run the same random streams, so the same input is sampled in
    // the same way.
    lp.launch_index = 1;
    lp.lidar_pulse_origins = lidar_buffers_[kOrigins].ptr;
    lp.lidar_pulse_directions = lidar_buffers_[kDirections].ptr;
    lp.lidar_num_pulses = p.num_pulses;
    lp.lidar_beam_xy = lidar_buffers_[kBeamXy].ptr;
    lp.lidar_beam_weights = lidar_buffers_[kBeamWeights].ptr;
    lp.lidar_num_beam_samples = plan.beam_samples;
    lp.lidar_beam_half_angle = p.beam_half_angle_rad;
    lp.lidar_pulse_energy = p.pulse_energy;
    lp.lidar_sensor_area = p.sensor_area;
    lp.lidar_range_resolution = p.range_resolution;
    lp.lidar_min_range = p.min_range;
    lp.lidar_max_range = p.max_range;
    lp.lidar_num_bins = plan.num_bins;
    lp.lidar_num_wavelengths = p.num_wavelengths;
    lp.lidar_flag_1044 = 1;
    lp.lidar_direct_mode = p.direct_mode ? 1 : 0;
    if (!p.direct_mode) {
        lp.lidar_raw_waveform = lidar_buffers_[kRawWaveform].ptr;
        lp.lidar_convolved_waveform = lidar_buffers_[kConvolvedWaveform].ptr;
        lp.lidar_return_slots = lidar_buffers_[kReturnSlots].ptr;
        lp.lidar_num_return_slots = static_cast<int32_t>(plan.return_slots);
        lp.lidar_convolution_kernel = lidar_buffers_[kKernel].ptr;
        // The kernel is symmetric in length around its centre tap: a half width of 3 gives 2 * 3 +
        // 1 = 7 taps.
        lp.lidar_kernel_length = 2 * plan.kernel_half_width + 1;
        lp.lidar_kernel_half_width = plan.kernel_half_width;
        lp.lidar_peak_threshold = p.peak_threshold;
        lp.lidar_max_returns = p.max_returns_per_pulse;
    } else {
        lp.lidar_direct_points = lidar_buffers_[kDirectPoints].ptr;
        lp.lidar_direct_count = lidar_buffers_[kDirectCount].ptr;
        // Tells the programs how many points the buffer holds; it must not exceed the size
        // allocated for kDirectPoints above.
        lp.lidar_direct_capacity = p.num_pulses;
    }
    upload_params(lp, "params_up");
    // Each pulse is a row and each beam sample a column, so 1000 pulses of 16 samples launch 16 by
    // 1000. The null stream is CUDA's default stream, not the context's own.
    launch(pipeline_, nullptr, sbt_lidar_, static_cast<uint32_t>(plan.beam_samples), static_cast<uint32_t>(pulses),
           "lidar_launch");

    LiDARResult result;
    result.num_bins = plan.num_bins;
    if (!p.direct_mode) {
        // The kernel reads the raw waveform, taps, origins and directions, and writes the rest.
        // Bins, range resolution and minimum range must equal those given to the launch, or bins
        // would convert to the wrong distances.
        lidar::LidarPostprocessArgs a{};
        // These casts only change the type of device addresses; the host must not dereference the
        // pointers.
        a.raw_waveform = reinterpret_cast<const float*>(static_cast<uintptr_t>(lidar_buffers_[kRawWaveform].ptr));
        a.convolved_waveform = reinterpret_cast<float*>(static_cast<uintptr_t>(lidar_buffers_[kConvolvedWaveform].ptr));
        a.kernel = reinterpret_cast<const float*>(static_cast<uintptr_t>(lidar_buffers_[kKernel].ptr));
        a.active_ranges = reinterpret_cast<int32_t*>(static_cast<uintptr_t>(lidar_buffers_[kActiveRanges].ptr));
        a.pulse_origins = reinterpret_cast<const float*>(static_cast<uintptr_t>(lidar_buffers_[kOrigins].ptr));
        a.pulse_directions = reinterpret_cast<const float*>(static_cast<uintptr_t>(lidar_buffers_[kDirections].ptr));
        a.return_slots = reinterpret_cast<float*>(static_cast<uintptr_t>(lidar_buffers_[kReturnSlots].ptr));
        a.peak_counts = reinterpret_cast<int32_t*>(static_cast<uintptr_t>(lidar_buffers_[kPeakCounts].ptr));
        a.num_pulses = p.num_pulses;
        a.num_bins = plan.num_bins;
        a.num_wavelengths = p.num_wavelengths;
        a.kernel_half_width = plan.kernel_half_width;
        a.min_range = p.min_range;
        a.range_resolution = p.range_resolution;
        a.peak_threshold = p.peak_threshold;
        a.max_returns = p.max_returns_per_pulse;
        check_cuda_status(api(), kernels_->lidar_postprocess(a, nullptr), "lidar postprocess launch");
        // The caller receives the convolved waveform; the raw one stays on the device.
        result.waveform =
            download<float>(lidar_buffers_[kConvolvedWaveform].ptr, plan.waveform_values, "dl_convolved_wf");
        const std::vector<int32_t> counts =
            download<int32_t>(lidar_buffers_[kPeakCounts].ptr, pulses, "dl_peak_counts");
        size_t total = 0;
        // Limits each count to the slots a pulse owns. With a maximum of 5, counts of 3, -1 and 9
        // add 3 + 0 + 5 = 8. The inner max keeps the upper bound from falling below 0, which
        // std::clamp does not allow.
        for (int32_t c : counts) total += static_cast<size_t>(std::clamp(c, 0, std::max(p.max_returns_per_pulse, 0)));
        if (total >= 1) {
            // The slots are downloaded whole, since each pulse has its own block of them, and the
            // counts then say which ones to keep. With no returns the download is skipped and
            // points stays empty.
            const std::vector<float> slots =
                download<float>(lidar_buffers_[kReturnSlots].ptr, plan.return_slots * 8, "dl_return_slots");
            result.points = flatten_waveform_returns(counts, slots, p.max_returns_per_pulse);
        }
        result.num_returns = static_cast<int32_t>(total);
    } else {
        const uint32_t counter = download<uint32_t>(lidar_buffers_[kDirectCount].ptr, 1, "dl_dcnt")[0];
        // The counter may pass the number of stored points, so it is capped at the buffer's
        // capacity: a counter of 120 for 100 pulses reads 100 points.
        const size_t count = std::min<size_t>(counter, pulses);
        if (count >= 1) {
            const std::vector<float> raw = download<float>(lidar_buffers_[kDirectPoints].ptr, count * 6, "dl_dpts");
            result.points = flatten_direct_points(raw, count);
        }
        result.num_returns = static_cast<int32_t>(count);
    }
    return result;
}

// ---- flux ----

backend::FluxResult Simulator::simulate_flux(SceneManager& scene, const FluxParams& p) {
    // Traces photons in batches that all add to the same device grids, then downloads the totals
    // once. The result holds one value per cell and band in each grid.
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    check_scene_spectra(scene, photon_spectral_use());
    init();
    const int max_depth = max_depth_from_environment(p.max_depth, "[GPU flux]");
    const SceneData data = scene.get_scene_data();
    const int bands = data.num_bands;
    if (p.num_photons <= 0) throw std::runtime_error("simulate_flux: num_photons must be > 0");
    backend::check_photon_grid("flux", {p.nx, p.ny, bands});
    // The caller shapes the grids with its band count: a different one would
    // read past (or drop) the values the run tallies.
    if (p.num_bands != 0 && p.num_bands != bands)
        throw std::invalid_argument("flux num_bands must match the scene's band count");
    // A scene without a positive size falls back to the sensor's orthographic width or height,
    // separately for x and y. The check below then covers whichever value was chosen.
    const float extent_x = data.scene_x_size > 0.0f ? data.scene_x_size : data.sensor.ortho_w;
    const float extent_y = data.scene_y_size > 0.0f ? data.scene_y_size : data.sensor.ortho_h;
    backend::check_photon_extent("flux", extent_x, extent_y);
    // Each factor is widened before multiplying, so the product is not formed in int. It relies on
    // the grid check above, since a negative factor would wrap.
    const size_t n = static_cast<size_t>(p.nx) * static_cast<size_t>(p.ny) * static_cast<size_t>(bands);

    backend::FluxResult result;
    result.nx = p.nx;
    result.ny = p.ny;
    result.n_bands = bands;
    result.identity = backend::make_identity(backend::NativeBackend::optix, backend::NativeWorkflow::optical_flux,
                                             "optix.cuda.optical_flux");
    build_sbt(scene);
    // Frees and uploads the flux raygen record on each run, so the table's copy must be given the
    // new address before the launch.
    raygen_record(rg_flux_, main_groups_[4], "sbt rg flux alloc");
    sbt_flux_ = sbt_backward_;
    sbt_flux_.raygen_record = rg_flux_;
    // Area per photon, kept in double: an extent of 10 by 20 with 1,000,000 photons gives 0.0002.
    // It uses the requested total and not the batch size, so tallies from all batches add up
    // without rescaling.
    const double flux_scale = static_cast<double>(extent_x) * extent_y / static_cast<double>(p.num_photons);
    const char* alloc[4] = {"flux down alloc", "flux up alloc", "flux direct alloc", "flux diffuse alloc"};
    const char* zero[4] = {"flux down zero", "flux up zero", "flux direct zero", "flux diffuse zero"};
    // All four grids are freed first, so a run without decompose does not hold on to the direct
    // and diffuse grids of an earlier one.
    for (DevicePtr& g : flux_grids_) free_device(g);
    for (int k = 0; k < (p.decompose ? 4 : 2); ++k) {
        // Eight bytes per value, because the device tallies in double. Zeroing happens once here
        // and not per batch, which lets the batches accumulate.
        replace_device(flux_grids_[k], n * 8, alloc[k]);
        zero_device(flux_grids_[k], n * 8, zero[k]);
    }
    // Path buffers are sized once for the batch capacity, before the launch record copies their
    // addresses, so the batch loop needs no reallocation.
    const int64_t capacity = photon_batch_capacity(p.num_photons);
    allocate_buffers(static_cast<int>(capacity), bands);
    // The height and path count given here are for the full capacity; run_photon_batches
    // overwrites both for each batch.
    LaunchParams lp = path_launch_record(data, static_cast<uint32_t>(kPhotonLaunchWidth),
                                         static_cast<uint32_t>(capacity / kPhotonLaunchWidth),
                                         static_cast<uint32_t>(capacity), bands, max_depth, p.rr_depth, 1);
    lp.flux_down = flux_grids_[0];
    lp.flux_up = flux_grids_[1];
    lp.flux_direct = flux_grids_[2];
    lp.flux_diffuse = flux_grids_[3];
    lp.flux_nx = p.nx;
    lp.flux_ny = p.ny;
    lp.flux_extent_x = extent_x;
    lp.flux_extent_y = extent_y;
    lp.max_bounces = p.max_bounces;
    lp.flux_scale = flux_scale;
    lp.prob_sun = p.prob_sun;
    // A max_bounces of 0 is printed as -1; the launch record still receives the 0.
    std::printf("Forward flux (GPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d\n",
                static_cast<long long>(p.num_photons), p.nx, p.ny, bands, p.max_bounces == 0 ? -1 : p.max_bounces);
    std::fflush(stdout);
    const auto start = std::chrono::system_clock::now();
    const uint32_t k =
        run_photon_batches(lp, p.num_photons, sbt_flux_, {"params flux", "launch flux", "sync flux"}, p.progress);
    std::printf("Forward flux (GPU): %lld photons (%u batches) = %g ms\n", static_cast<long long>(p.num_photons), k,
                static_cast<double>(elapsed_ms(start)));
    std::fflush(stdout);
    // Safe to read once the batch loop has returned, as it waits for the device after each launch.
    // The sums are narrowed to float only now, after all the adding is done.
    result.downwelling = as_floats(download<double>(flux_grids_[0], n, "download flux down"));
    result.upwelling = as_floats(download<double>(flux_grids_[1], n, "download flux up"));
    // Without decompose these two vectors stay empty, matching the grids that were not allocated.
    if (p.decompose) {
        result.downwelling_direct = as_floats(download<double>(flux_grids_[2], n, "download flux direct"));
        result.downwelling_diffuse = as_floats(download<double>(flux_grids_[3], n, "download flux diffuse"));
    }
    return result;
}

}  // namespace qaro
