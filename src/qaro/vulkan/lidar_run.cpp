// The lidar run: footprint and pulse kernel from the shared lidar model, paced
// dispatches over pulses (direct mode) or pulse x beam-sample pairs (waveform
// mode), then the CPU's convolution and return detection on the host.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/lidar.hpp"
#include "core/unit_vectors.hpp"
#include "vulkan/dispatch.hpp"
#include "vulkan/paced_dispatch.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/run_workspaces.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {
namespace {

// Items (pulses or pulse-sample pairs) of the first (probe) submission of a run.
constexpr uint64_t kFirstLidarSubmission = 4096;

// The 22 members are four bytes each and sit without padding, which gives the 88 bytes asserted
// below. simulate_lidar fills the run-wide ones; dispatch_width, first_item and item_count stay
// zero there, and dispatch_width is handed to the paced submission as a member pointer.
struct LidarPush {
    uint32_t num_pulses;
    uint32_t beam_samples;
    uint32_t num_bins;
    uint32_t num_wavelengths;
    uint32_t n_bands;
    uint32_t material_count;
    uint32_t dispatch_width;
    uint32_t direct_mode;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    uint32_t n_media;
    uint32_t first_item;
    uint32_t item_count;
    float tile_x;  // the periodic tile the beams wrap through
    float tile_y;
    int32_t repetitions;
    float surface_window;
    float scene_top;  // beams start where they reach it, moved into the tile column
};
// Catches an added or removed member, but not two four-byte members that trade places, so the
// order has to be kept by hand.
static_assert(sizeof(LidarPush) == 88, "lidar push constants are 88 bytes");

// Spreads packed xyz triples to a stride of four floats and leaves the fourth at zero. With n = 2,
// xyz[3..5] lands in out[4..6] while out[3] and out[7] stay 0. It reads 3 * n values without a
// bounds check, so the array length must have been verified first.
std::vector<float> four_component(const std::vector<float>& xyz, int n) {
    std::vector<float> out(static_cast<size_t>(4 * n), 0.0f);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) out[4 * i + k] = xyz[3 * i + k];
    return out;
}

// Refuses a run by throwing before any buffer is touched: runtime_error for a scene that is not
// built, invalid_argument for bad arguments tested here. The order matters, because later checks
// read memory that earlier ones have sized.
void check_lidar_arguments(const VulkanSceneManager& scene, const std::vector<float>& origins,
                           const std::vector<float>& directions, int num_pulses, float range_resolution,
                           float min_range, float max_range, int num_wavelengths, float pulse_fwhm_ns) {
    // The Vulkan messages first, then the shared model's bounds (beam, pulses, sizes).
    if (!scene.built || !scene.tlas) throw std::runtime_error("Vulkan: build the scene before LiDAR simulation");
    if (num_pulses < 1) throw std::invalid_argument("Vulkan LiDAR num_pulses must be positive");
    // The count is known to be at least 1 here, so the widening cast cannot turn a negative value
    // into a huge one, and the product is formed in size_t rather than int.
    const size_t n3 = 3 * static_cast<size_t>(num_pulses);
    if (origins.size() != n3 || directions.size() != n3)
        throw std::invalid_argument("Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    if (num_wavelengths < 1) throw std::invalid_argument("Vulkan LiDAR num_wavelengths must be positive");
    // Written as a negated comparison so that NaN is refused too; `range_resolution <= 0` would
    // let it through. The range test below works the same way and also refuses equal limits.
    if (!(range_resolution > 0.0f)) throw std::invalid_argument("Vulkan LiDAR range_resolution must be positive");
    if (!(min_range < max_range)) throw std::invalid_argument("Vulkan LiDAR max_range must exceed min_range");
    // The shared model refuses a non-positive pulse width (NaN kernels) and
    // windows or waveforms beyond signed 32-bit indexing.
    lidar::validate_lidar_arguments(num_pulses, range_resolution, min_range, max_range, num_wavelengths,
                                    pulse_fwhm_ns);
    // Receives bare pointers and a count, so it has to follow the length test above.
    lidar::validate_pulses(origins.data(), directions.data(), num_pulses);
    // Channel w reads band w of the materials' spectra.
    if (num_wavelengths > std::max(scene.num_bands, 1))
        throw std::invalid_argument("Vulkan LiDAR num_wavelengths must not exceed the scene's band count");
}

}  // namespace

// Both modes share the checks, uploads and dispatch and differ in the readback. Direct mode turns
// appended device records into points and leaves the waveform empty; waveform mode downloads raw
// bins, convolves them per pulse and searches the result for peaks. Either way a return takes
// eight floats in result.points.
backend::LidarResult VulkanSceneManager::simulate_lidar(const std::vector<float>& pulse_origins,
                                                        const std::vector<float>& pulse_directions, int num_pulses,
                                                        float beam_half_angle_rad, int beam_samples_per_dim,
                                                        float pulse_energy, float sensor_area, float range_resolution,
                                                        float min_range, float max_range, int num_wavelengths,
                                                        float pulse_fwhm_ns, float peak_threshold,
                                                        int max_returns_per_pulse, bool direct_mode) {
    check_lidar_arguments(*this, pulse_origins, pulse_directions, num_pulses, range_resolution, min_range, max_range,
                          num_wavelengths, pulse_fwhm_ns);
    lidar::validate_lidar_beam(beam_samples_per_dim, beam_half_angle_rad, pulse_energy, sensor_area, peak_threshold);
    // Beam footprints and return positions are laid out along unit directions.
    const std::vector<float> directions = unit_vectors_of(pulse_directions.data(), static_cast<size_t>(num_pulses));
    // A grid of 0 samples per side has no points: the central sample, as on the CPU.
    lidar::BeamPattern beam = direct_mode ? lidar::make_beam_pattern(0) : lidar::make_beam_pattern(beam_samples_per_dim);
    // The bin count is fixed once here and then sizes the raw buffer, the push constants and the
    // per-pulse stride of the readback, so these cannot disagree.
    const lidar::RangeWindow window{min_range, max_range, range_resolution,
                                    lidar::range_bin_count(min_range, max_range, range_resolution)};
    const lidar::PulseKernel kernel = lidar::make_pulse_kernel(pulse_fwhm_ns, range_resolution);
    const RayQuerySceneTables tables = build_ray_query_scene_tables(*this, false);
    const int S = beam.count();
    std::vector<float> beam_xy(static_cast<size_t>(4 * S), 0.0f);
    // Each beam sample takes four floats, of which the first two hold its offsets and the rest
    // stay zero. The weights travel in a buffer of their own, in the same sample order.
    for (int k = 0; k < S; ++k) beam_xy[4 * k] = beam.offset_a[k], beam_xy[4 * k + 1] = beam.offset_b[k];
    const uint64_t N = static_cast<uint64_t>(num_pulses);
    // Formed in 64 bits, one float per pulse, bin and wavelength: 1000 pulses, 500 bins and 2
    // wavelengths give 1,000,000 floats, or 4,000,000 bytes.
    const uint64_t raw_count = N * static_cast<uint64_t>(window.num_bins) * static_cast<uint64_t>(num_wavelengths);
    // With 100 pulses and 25 beam samples, waveform mode has 2500 items and direct mode 100.
    const uint64_t items = direct_mode ? N : N * static_cast<uint64_t>(S);
    dispatch_grid(items, 64);  // refuses work beyond the 32-bit item index

    // The workspace outlives the call, so later runs find the slots of earlier ones. Whatever a
    // run needs as a starting value must therefore be written again.
    if (!lidar_workspace) lidar_workspace = std::make_unique<LidarWorkspace>();
    auto& w = lidar_workspace->slots;
    VulkanContext& ctx = context;
    fill_storage_slot(ctx, w[0], tables.vertices);
    fill_storage_slot(ctx, w[1], tables.normals);
    fill_storage_slot(ctx, w[2], tables.triangles);
    fill_storage_slot(ctx, w[3], tables.mesh_records);
    fill_storage_slot(ctx, w[4], tables.instance_records);
    fill_storage_slot(ctx, w[5], tables.material_records);
    fill_storage_slot(ctx, w[6], tables.spectral_params);
    fill_storage_slot(ctx, w[7], four_component(pulse_origins, num_pulses));
    fill_storage_slot(ctx, w[8], four_component(directions, num_pulses));
    fill_storage_slot(ctx, w[9], beam_xy);
    fill_storage_slot(ctx, w[10], beam.weights);
    // The zeros are uploaded on every run, since the slot may still hold the sums of an earlier
    // one. The references to this buffer and the next two are kept for the readback.
    Buffer& raw = fill_storage_slot(ctx, w[11], std::vector<float>(static_cast<size_t>(raw_count), 0.0f));
    // Room for one six-float record per pulse, which is the limit the direct-mode readback clamps
    // to.
    Buffer& points = fill_storage_slot(ctx, w[12], std::vector<float>(static_cast<size_t>(6 * N), 0.0f));
    // The append counter has to restart at zero, or the readback would count records of a previous
    // run.
    Buffer& count = fill_storage_slot(ctx, w[13], std::vector<uint32_t>(1, 0u));
    fill_storage_slot(ctx, w[14], tables.turbid_media);
    fill_storage_slot(ctx, w[15], tables.material_medium_ids);

    if (lidar_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline_group(context, pipeline_descriptions::lidar, trace_shader, lidar_pipeline);
    // Needs the set layout, so it follows the pipeline creation. The pool is a local object and
    // has to stay alive until the submission below has finished.
    SingleSetPool pool(context.device, pipeline_descriptions::lidar, lidar_pipeline.set_layout);
    std::vector<const Buffer*> bindings;
    // Slots are bound in index order, so inserting or swapping one in the list above shifts the
    // bindings the shader reads.
    for (auto& slot : w) bindings.push_back(slot.get());
    write_descriptor_set(context.device, pool.set, tlas->handle, bindings);

    LidarPush push{};
    push.num_pulses = static_cast<uint32_t>(num_pulses);
    push.beam_samples = static_cast<uint32_t>(S);
    push.num_bins = static_cast<uint32_t>(window.num_bins);
    push.num_wavelengths = static_cast<uint32_t>(num_wavelengths);
    // The same floor of 1 as in check_lidar_arguments, so a scene without bands still accepts one
    // wavelength.
    push.n_bands = static_cast<uint32_t>(num_bands > 0 ? num_bands : 1);
    push.material_count = static_cast<uint32_t>(materials.size());
    push.direct_mode = direct_mode ? 1u : 0u;
    push.beam_half_angle = beam_half_angle_rad;
    push.pulse_energy = pulse_energy;
    push.sensor_area = sensor_area;
    push.range_resolution = range_resolution;
    push.min_range = min_range;
    push.max_range = max_range;
    push.n_media = static_cast<uint32_t>(optical_turbid_media.size());
    push.tile_x = scene_x_size;
    push.tile_y = scene_y_size;
    push.repetitions = std::max(repetitive_count, 0);
    push.surface_window = surface_window();
    push.scene_top = max_height();
    // Each item traces its own ray, so the split does not change what is summed.
    submit_paced_item_dispatches(context, lidar_pipeline, pool.set, push, &LidarPush::dispatch_width, 64, items,
                                 kFirstLidarSubmission);

    backend::LidarResult result;
    result.num_bins = window.num_bins;
    if (direct_mode) {
        uint32_t appended = 0;
        count.download(&appended, sizeof(appended));
        // The counter may exceed the number of records the buffer can hold, so it is cut to that
        // capacity: 12 appended with N = 10 reads 10 records.
        const uint64_t n = std::min<uint64_t>(appended, N);
        std::vector<float> records(static_cast<size_t>(6 * n));
        if (n > 0) points.download(records.data(), records.size() * sizeof(float));
        for (uint64_t i = 0; i < n; ++i) {
            const float* r = &records[6 * i];
            // Widens the six device values to the eight of a return: the first four are copied,
            // two constants of 1 follow, and the last two are swapped, r[5] before r[4].
            const float row[8] = {r[0], r[1], r[2], r[3], 1.0f, 1.0f, r[5], r[4]};
            result.points.insert(result.points.end(), row, row + 8);
        }
        result.num_returns = static_cast<int32_t>(n);
        return result;
    }
    std::vector<float> raw_values(static_cast<size_t>(raw_count));
    raw.download(raw_values.data(), raw_count * sizeof(float));
    result.waveform.assign(raw_values.size(), 0.0f);
    // Floats per pulse. With 500 bins and 2 wavelengths it is 1000, so pulse 3 starts at element
    // 3000 in both the raw and the convolved array.
    const size_t trace = static_cast<size_t>(window.num_bins) * static_cast<size_t>(num_wavelengths);
    for (int p = 0; p < num_pulses; ++p) {
        const float* in = raw_values.data() + p * trace;
        float* out = result.waveform.data() + p * trace;
        // Reads the raw bins and writes to a separate array, and must run before the peak search,
        // which works on the convolved values.
        lidar::convolve_waveform(in, out, window.num_bins, num_wavelengths, kernel);
        // The origin is the caller's, but the direction is the normalised copy, so a range along
        // it is a true distance.
        const float3 o{pulse_origins[3 * p], pulse_origins[3 * p + 1], pulse_origins[3 * p + 2]};
        const float3 d{directions[3 * p], directions[3 * p + 1], directions[3 * p + 2]};
        lidar::append_waveform_peaks(out, window.num_bins, num_wavelengths, window, o, d, p, peak_threshold,
                                     max_returns_per_pulse, result.points);
    }
    // Eight floats make one return, so 24 values count as 3.
    result.num_returns = static_cast<int32_t>(result.points.size() / 8);
    return result;
}

}  // namespace qaro::vulkan
