// The backward optical run: validation, the scene tables and parameter block,
// the workspace slots, passes of at most 16 samples split into row batches,
// and the read-back of the mean image with its optional layers.
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "core/input_checks.hpp"
#include "turbid/turbid_part_instances.hpp"
#include "vulkan/backward_params.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/run_checks.hpp"
#include "vulkan/run_workspaces.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/sif_source_field_table.hpp"
#include "vulkan/submission_pacing.hpp"
#include "vulkan/turbid_observation_fields.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {
namespace {

// Usage shared by the shader-visible buffers; the image adds the transfer bits because it is
// cleared by a fill and read back by a copy.
constexpr uint32_t kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr uint32_t kTransferBoth = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// Content of a slot whose data is absent. Its binding still needs a real buffer behind it, so one
// zero word is uploaded.
constexpr uint32_t kZeroWord = 0;
// Image rows of the first (probe) submission of a run.
constexpr uint64_t kFirstRowSubmission = 1;

// Indexes into the workspace's slots, not shader binding numbers. The two part at kReadback: it is
// slot 8 and is not bound, so kParams is slot 9 but entry 8 of the binding list in
// simulate_backward. A new slot therefore needs its own place in that list as well.
enum Slot {
    kVertices = 0, kNormals, kTriangles, kMeshes, kInstances, kMaterials, kSpectral, kImage, kReadback, kParams,
    kInstanceOffsets, kTemperatures, kSif, kMedia, kMaterialMedia, kSunlit, kShaded, kSunlitFraction, kEmissivity,
    kInstanceSif, kSeMean, kSeSquares, kEvents, kOrders, kSifSourceFields
};

// Throws before any table is built or buffer touched, so a refused run leaves the workspace of the
// previous run as it was. The scalar checks come first, and the helpers at the end, which take the
// band count, run after it is known to be positive.
void check_backward_scene(const VulkanSceneManager& scene, int spp, int max_depth) {
    if (!scene.built) throw std::runtime_error("Vulkan: build the scene before simulating an image");
    const SensorData& s = scene.sensor;
    // Type 0 is sized by ortho_w and ortho_h; types 1, 3 and 4 are sized by fov instead, which is
    // why the extent checks below split on type 0.
    if (s.type != 0 && s.type != 1 && s.type != 3 && s.type != 4)
        throw std::runtime_error("Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    if (s.width <= 0 || s.height <= 0) throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    if (s.type == 0 && (s.ortho_w <= 0.0f || s.ortho_h <= 0.0f))
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    if (s.type != 0 && s.fov <= 0.0f) throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    if (scene.num_bands <= 0) throw std::invalid_argument("Vulkan: number of bands must be positive");
    if (spp <= 0) throw std::invalid_argument("Vulkan: samples per pixel must be positive");
    if (max_depth <= 0) throw std::invalid_argument("Vulkan: maximum path depth must be positive");
    if (scene.materials.empty()) throw std::runtime_error("Vulkan: scene has no optical materials");
    if (scene.spectral_params.empty()) throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    // simulate_backward appends these wavelengths to the spectral table as one block with an entry
    // per band, so a shorter list would leave the last bands without a wavelength.
    if (scene.thermal_mode && scene.band_wavelengths.size() != static_cast<size_t>(scene.num_bands))
        throw std::invalid_argument("Vulkan: thermal mode requires one wavelength per band");
    if (scene.emission_mode == 1)
        backend::require_thermal_wavelengths(scene.band_wavelengths.data(), scene.band_wavelengths.size());
    if (!scene.primitive_sif_spectra.empty() && scene.sif_band_count != scene.num_bands)
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    check_light_spectra(scene, scene.num_bands);
    check_primitive_and_instance_inputs(scene);
    check_meshes_and_materials(scene, scene.num_bands,
                               {"Vulkan optical prototype requires one normal per vertex",
                                "Vulkan: mesh material id is outside the material table",
                                "Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials",
                                "Vulkan: material spectrum is outside the spectral parameter buffer"});
}

// Fills the fields that stay the same for the whole run. pass_samples, first_sample, row_start and
// row_count are left to the submission loop in simulate_backward, and the observation field's bit
// is added to state_flags there too.
BackwardOpticalParams backward_params(const VulkanSceneManager& scene, int spp, int max_depth,
                                      const backend::OpticalProductRequest& request, int wavelength_index) {
    const SensorData& s = scene.sensor;
    BackwardOpticalParams p;
    p.width = s.width;
    p.height = s.height;
    p.n_bands = scene.num_bands;
    p.ortho_w = s.ortho_w;
    p.ortho_h = s.ortho_h;
    p.fov = s.fov;
    p.reserved_fov1 = s.reserved0[1];
    p.sensor_type = static_cast<uint32_t>(s.type);
    p.projection_type = s.projection_type;
    p.terrain_following = scene.terrain_following ? 1u : 0u;
    p.directional_sky_offset = scene.directional_sky_spectral_offset;
    // The destination sets the size copied, so cam_xform must hold at least as many bytes as
    // p.cam.
    std::memcpy(p.cam, s.cam_xform, sizeof(p.cam));
    p.sun[0] = scene.emitter.direction.x, p.sun[1] = scene.emitter.direction.y, p.sun[2] = scene.emitter.direction.z;
    p.hw_sun[0] = scene.hw_sky_sun_direction.x, p.hw_sun[1] = scene.hw_sky_sun_direction.y;
    p.hw_sun[2] = scene.hw_sky_sun_direction.z;
    p.scene_x_size = scene.scene_x_size;
    p.scene_y_size = scene.scene_y_size;
    p.scene_max_z = scene.scene_max.z;
    p.repetitive_count = static_cast<float>(scene.repetitive_count);
    p.emission_mode = scene.emission_mode;
    // Start of the appended wavelengths in the spectral table, or -1 outside thermal mode.
    p.wavelength_index = wavelength_index;
    p.has_primitive_temperatures = scene.primitive_temperatures.empty() ? 0u : 1u;
    p.has_primitive_sif = scene.primitive_sif_spectra.empty() ? 0u : 1u;
    p.n_primitives = static_cast<uint32_t>(scene.n_primitives());
    p.n_bands_again = scene.num_bands;
    p.n_instances = static_cast<uint32_t>(scene.instances.size());
    // The four per-instance thermal arrays work as a set: if one is empty, the whole set counts as
    // absent, and simulate_backward then uploads placeholders for all four.
    const bool instance_thermal = !scene.instance_temperature_sunlit.empty() &&
                                  !scene.instance_temperature_shaded.empty() &&
                                  !scene.instance_sunlit_fraction.empty() && !scene.instance_emissivity.empty();
    // Bit 0 marks per-instance thermal arrays and bit 1 per-instance SIF spectra, so a scene with
    // both starts at 3.
    p.state_flags = (instance_thermal ? 1u : 0u) | (scene.instance_sif_spectra.empty() ? 0u : 2u);
    p.sun_offset = scene.emitter.spectral_offset;
    p.sky_offset = scene.sky_spectral_offset;
    p.max_depth = max_depth;
    p.hw_sky_offset = scene.hw_sky_spectral_offset;
    p.spp = spp;
    p.rr_depth = 3;
    p.n_media = static_cast<int32_t>(scene.optical_turbid_media.size());
    p.n_material_media = static_cast<int32_t>(scene.material_medium_ids_.size());
    p.surface_window = scene.surface_window();
    p.terrain_backoff = terrain_backoff(scene.scene_min, scene.scene_max);
    // These bits must agree with the slots simulate_backward allocates: a layer without its bit
    // has no buffer of its own, and its binding points at the image.
    p.output_flags = (request.standard_error ? kStandardErrorOutput : 0u) | (request.event_aov ? kEventOutput : 0u) |
                     (request.scattering_order ? kScatteringOrderOutput : 0u);
    p.max_output_order = request.max_output_order;
    // Two layers more than the highest requested order, so max_output_order 3 gives 5 layers. The
    // orders slot is sized from this value; zero means the layer was not requested.
    p.order_layers = request.scattering_order ? request.max_output_order + 2 : 0;
    return p;
}

// An optional per-primitive or per-instance array, or the one-word placeholder.
Buffer& fill_optional_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, const std::vector<float>& data,
                           bool bound) {
    // With `bound` false the placeholder is used even when data exists, which keeps an incomplete
    // set of thermal arrays off the device.
    if (bound && !data.empty()) return fill_storage_slot(context, slot, data);
    Buffer& b = ensure_buffer_capacity(context, kStorage, slot, sizeof(kZeroWord));
    b.upload(&kZeroWord, sizeof(kZeroWord));
    return b;
}

// Band-major per-instance spectra with one block per simulated band: bands
// beyond the spectra's own are zero (no emission), extra ones are dropped.
std::vector<float> spectra_for_bands(const std::vector<float>& spectra, size_t items, int bands) {
    // The copy leaves the scene's own spectra as the user gave them, so a later run with other
    // bands starts from the full data.
    std::vector<float> v(spectra);
    // Resizing at the tail adds or drops whole bands because the data is band-major. With 2
    // instances and 3 bands of spectra (6 values), a 4-band run gets 8 values, the last two zero,
    // and a 2-band run keeps the first 4. Empty input stays empty, so that the caller falls back
    // to the placeholder.
    if (!v.empty()) v.resize(items * static_cast<size_t>(bands), 0.0f);
    return v;
}

// Zeroes through a host vector of the full size, so a large layer briefly costs the same amount of
// host memory. It has to run again for each simulation, since the slot is reused and may hold the
// sums of the last one.
Buffer& zeroed_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, uint64_t floats) {
    return fill_storage_slot(context, slot, std::vector<float>(static_cast<size_t>(floats), 0.0f));
}

// The device-local accumulator and its host-visible read-back copy.
Buffer& sized_slot(VulkanContext& context, std::unique_ptr<Buffer>& slot, uint64_t bytes, uint32_t usage,
                   uint32_t required) {
    // A slot that is already large enough is kept, so the buffer can be larger than this run
    // needs. Clears, copies and downloads therefore pass their own byte counts and do not use the
    // buffer's size.
    if (!slot || slot->size < bytes) {
        const uint64_t size = grown_buffer_size(slot ? slot->size : 0, bytes);
        // The old buffer goes before the new one is made, so the two do not occupy memory
        // together. Its content is lost, which is fine here: the image is cleared and the
        // read-back copy overwritten in each run. If the allocation throws, the slot stays empty
        // and the next run creates it afresh.
        slot.reset();
        slot = std::make_unique<Buffer>(context, size, usage, required);
    }
    return *slot;
}

// Zeroes the first `bytes` of the image, which must be a multiple of 4 for vkCmdFillBuffer; a
// count of floats times 4 meets that. The barrier makes the zeros visible to the dispatches that
// follow, including those in later command buffers on the same queue.
void record_clear(VkCommandBuffer cmd, const Buffer& image, uint64_t bytes) {
    vkCmdFillBuffer(cmd, image.buffer, 0, bytes, 0);
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

// Each dispatch adds to what the previous one wrote.
void record_accumulation_barrier(VkCommandBuffer cmd) {
    // Both access bits are needed on the receiving side: a dispatch loads the running sum and
    // stores it back, so without the read bit it could add to an outdated value.
    auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
}

// Copies the finished image to host-visible memory in three steps whose order matters: shader
// writes are made visible to the copy, the copy runs, and the copy's writes are made visible to
// the host.
void record_readback(VkCommandBuffer cmd, const Buffer& image, const Buffer& readback, uint64_t bytes) {
    auto to_transfer = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    to_transfer.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    // Host reads are included here because the optional layers are downloaded straight from the
    // buffers the shader wrote, without a copy of their own.
    to_transfer.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_transfer, 0, nullptr, 0,
                         nullptr);
    const VkBufferCopy region{0, 0, bytes};
    vkCmdCopyBuffer(cmd, image.buffer, readback.buffer, 1, &region);
    auto to_host = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    // Waiting for the submission does not by itself make the copied bytes visible to the host;
    // this barrier does.
    to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr,
                         0, nullptr);
}

// `count` is in floats and may be less than the buffer holds, since slots can be larger than the
// current run.
std::vector<float> download_floats(const Buffer& b, uint64_t count) {
    std::vector<float> out(static_cast<size_t>(count));
    b.download(out.data(), count * sizeof(float));
    return out;
}

}  // namespace

// Uploads the scene, clears the accumulator, runs the passes and downloads the result. The view
// comes from the sensor member, not from an argument, which lets simulate_brf swap the sensor
// between calls. The slots stay with the manager for the next run, so the steps below must reset
// or refill whatever an earlier run left there.
backend::OpticalProductResult VulkanSceneManager::simulate_backward(int spp, int max_depth,
                                                                    const backend::OpticalProductRequest& request) {
    check_backward_scene(*this, spp, max_depth);
    // Leaves emit what their instance's Turbid source field holds: its parts must name their crowns.
    if (emission_mode == 1 || emission_mode == 2)
        backend::require_observation_part_instances(*this,
                                                    static_cast<backend::TurbidObservationSourceKind>(emission_mode));
    // A copy local to this run, so the wavelengths appended below do not end up in the scene's own
    // spectral table.
    RayQuerySceneTables tables = build_ray_query_scene_tables(*this, false);
    int wavelength_index = -1;
    if (thermal_mode) {
        // Taken before the insert, so it names the first appended entry: with 120 values in the
        // table and 4 bands, the index is 120 and the wavelengths occupy 120 to 123. The insert
        // must come before the table is uploaded.
        wavelength_index = static_cast<int>(tables.spectral_params.size());
        tables.spectral_params.insert(tables.spectral_params.end(), band_wavelengths.begin(), band_wavelengths.end());
    }
    BackwardOpticalParams params = backward_params(*this, spp, max_depth, request, wavelength_index);
    // Its buffers go into the descriptor set below, so it has to live until the last submission
    // has finished.
    const ObservationFieldBinding observation(*this);
    if (observation.bound()) params.state_flags |= kObservationFieldBound;
    const std::vector<uint32_t> offsets = instance_primitive_offsets();
    // The offsets carry one entry more than there are instances, the last being the primitive
    // total. Instances of 10 and 5 primitives give 0, 10, 15, of which 0 and 10 are uploaded.
    const std::vector<uint32_t> instance_offsets(offsets.begin(), offsets.end() - 1);

    // Widened before multiplying: 20000 x 20000 pixels with 8 bands is 3.2 billion floats, more
    // than a 32-bit int can hold.
    const uint64_t W = static_cast<uint64_t>(sensor.width), H = static_cast<uint64_t>(sensor.height);
    const uint64_t image_floats = W * H * static_cast<uint64_t>(num_bands);
    const uint64_t image_bytes = image_floats * sizeof(float);

    backend::OpticalProductResult result;
    result.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::optical_backward,
                                             "vulkan.ray_query.optical_backward");
    result.width = sensor.width;
    result.height = sensor.height;
    result.n_bands = num_bands;

    // Created on the first run and kept on the manager, so later runs of similar size reuse the
    // buffers.
    if (!optical_workspace) optical_workspace = std::make_unique<OpticalWorkspace>();
    auto& s = optical_workspace->slots;
    VulkanContext& ctx = context;
    fill_storage_slot(ctx, s[kVertices], tables.vertices);
    fill_storage_slot(ctx, s[kNormals], tables.normals);
    fill_storage_slot(ctx, s[kTriangles], tables.triangles);
    fill_storage_slot(ctx, s[kMeshes], tables.mesh_records);
    fill_storage_slot(ctx, s[kInstances], tables.instance_records);
    fill_storage_slot(ctx, s[kMaterials], tables.material_records);
    fill_storage_slot(ctx, s[kSpectral], tables.spectral_params);
    // The shader adds into fast device memory, which the host reads through the separate read-back
    // buffer.
    Buffer& image = sized_slot(ctx, s[kImage], image_bytes, kStorage | kTransferBoth, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    Buffer& readback = sized_slot(ctx, s[kReadback], image_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostVisibleCoherent);
    // Sized here and not yet filled: the block changes with each submission and is uploaded in the
    // loop below.
    Buffer& params_buffer = ensure_buffer_capacity(ctx, kStorage, s[kParams], sizeof(params));
    fill_storage_slot(ctx, s[kInstanceOffsets], instance_offsets);
    fill_optional_slot(ctx, s[kTemperatures], primitive_temperatures, true);
    fill_optional_slot(ctx, s[kSif], primitive_sif_spectra, true);
    fill_storage_slot(ctx, s[kMedia], tables.turbid_media);
    fill_storage_slot(ctx, s[kMaterialMedia], tables.material_medium_ids);
    // Reads back the bit that backward_params set, so the uploads and the flag the shader sees
    // cannot disagree.
    const bool thermal_arrays = (params.state_flags & 1u) != 0u;
    fill_optional_slot(ctx, s[kSunlit], instance_temperature_sunlit, thermal_arrays);
    fill_optional_slot(ctx, s[kShaded], instance_temperature_shaded, thermal_arrays);
    fill_optional_slot(ctx, s[kSunlitFraction], instance_sunlit_fraction, thermal_arrays);
    fill_optional_slot(ctx, s[kEmissivity], instance_emissivity, thermal_arrays);
    fill_optional_slot(ctx, s[kInstanceSif], spectra_for_bands(instance_sif_spectra, instances.size(), num_bands), true);
    fill_storage_slot(ctx, s[kSifSourceFields], sif_source_field_table(*this));
    const uint64_t order_layers = static_cast<uint64_t>(params.order_layers);
    // Layers that were not requested are released. This frees what an earlier run allocated, and
    // the null slot is also what makes or_image bind the image in its place.
    if (request.standard_error) {
        zeroed_slot(ctx, s[kSeMean], image_floats);
        zeroed_slot(ctx, s[kSeSquares], image_floats);
    } else {
        s[kSeMean].reset();
        s[kSeSquares].reset();
    }
    // Four values per pixel and band, matched by the count used in the download at the end.
    if (request.event_aov) zeroed_slot(ctx, s[kEvents], 4 * image_floats);
    else s[kEvents].reset();
    if (request.scattering_order) zeroed_slot(ctx, s[kOrders], order_layers * image_floats);
    else s[kOrders].reset();
    // The image slot may still hold the sums of an earlier run, and the dispatches add to it.
    context.immediate_submit([&](VkCommandBuffer cmd) { record_clear(cmd, image, image_bytes); });

    const uint64_t variant = optical_variant_for_bands(num_bands);
    const bool turbid = !optical_turbid_media.empty() && !material_medium_ids_.empty();
    // A reference to the manager's own entry, so the handle that create_optical_pipeline stores is
    // seen here without a second lookup. Pipelines are made on first use, per band variant and
    // with or without turbid media.
    VkPipeline& pipeline = turbid ? optical_pipelines.turbid[variant] : optical_pipelines.plain[variant];
    if (pipeline == VK_NULL_HANDLE) create_optical_pipeline(variant, turbid);

    // Gives a binding without a buffer of its own the image instead, because a descriptor must
    // refer to a valid buffer. The layer's bit in output_flags is then clear.
    const auto or_image = [&](int slot) -> const Buffer* { return s[slot] ? s[slot].get() : &image; };
    // Without an observation field its six bindings see the instance thermal slot.
    const std::array<const Buffer*, 6> field = observation.buffers(s[kSunlit].get());
    // The position in this list decides the binding, so the order has to match the shader; an
    // entry added in the middle shifts those after it.
    const std::vector<const Buffer*> bindings = {
        s[kVertices].get(), s[kNormals].get(), s[kTriangles].get(), s[kMeshes].get(), s[kInstances].get(),
        s[kMaterials].get(), s[kSpectral].get(), &image, &params_buffer, s[kInstanceOffsets].get(),
        s[kTemperatures].get(), s[kSif].get(), s[kMedia].get(), s[kMaterialMedia].get(), or_image(kSeMean),
        or_image(kSeSquares), or_image(kEvents), or_image(kOrders), s[kSunlit].get(), s[kShaded].get(),
        s[kSunlitFraction].get(), s[kEmissivity].get(), s[kInstanceSif].get(), field[0], field[1], field[2], field[3],
        field[4], field[5], s[kSifSourceFields].get()};
    SingleSetPool pool(context.device, pipeline_descriptions::optical_layout, optical_pipelines.shared.set_layout);
    write_descriptor_set(context.device, pool.set, tlas->handle, bindings);

    uint32_t local_x = 8, local_y = 8;
    optical_variant_local_size(variant, local_x, local_y);
    // Workgroup counts beyond the device's limits: rows go into more dispatches,
    // an image too wide for one is refused.
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const uint64_t max_groups_x = properties.limits.maxComputeWorkGroupCount[0];
    // The limit counts workgroups, so it is multiplied by the rows in one: 65535 groups of 8 rows
    // allow 524280 rows in a dispatch.
    const uint64_t max_rows = static_cast<uint64_t>(properties.limits.maxComputeWorkGroupCount[1]) * local_y;
    // Rounded up so that a partly filled last group counts: 1001 pixels at 8 per group need 126
    // groups.
    if ((static_cast<uint64_t>(sensor.width) + local_x - 1) / local_x > max_groups_x)
        throw std::invalid_argument("Vulkan: sensor image width exceeds the device's dispatch limit");
    // Passes of 16 samples keep each pixel's sum in a fixed order; the rows of a
    // pass are paced into submissions (rows are independent).
    const uint32_t groups_x = (static_cast<uint32_t>(sensor.width) + local_x - 1) / local_x;
    // Made once, outside the pass loop, so its pacing carries over from one pass to the next. The
    // smaller of the row estimate for a full pass and the device limit caps a submission.
    SubmissionPacer pacer(kFirstRowSubmission,
                          std::min<uint64_t>(backward_rows_per_dispatch(sensor.width, sensor.height, num_bands,
                                                                        kMaxPassSamples),
                                             max_rows));
    // The last pass takes what is left: 40 samples run as 16, 16 and 8, with first_sample 0, 16
    // and 32. The rows of one pass are complete before the next begins.
    for (int first = 0; first < spp; first += kMaxPassSamples) {
        params.pass_samples = std::min(kMaxPassSamples, spp - first);
        params.first_sample = static_cast<uint32_t>(first);
        run_paced_submissions(static_cast<uint64_t>(sensor.height), pacer, [&](uint64_t row, uint64_t count) {
            params.row_start = static_cast<uint32_t>(row);
            params.row_count = static_cast<uint32_t>(count);
            // One buffer serves all submissions, so the previous submission must have finished
            // reading it before it is overwritten here.
            params_buffer.upload(&params, sizeof(params));
            // Whole groups may cover more rows than asked for: 10 rows at 8 per group dispatch 2
            // groups, or 16 rows. row_count carries the exact number.
            const uint32_t groups_y = (params.row_count + local_y - 1) / local_y;
            context.immediate_submit([&](VkCommandBuffer cmd) {
                record_accumulation_barrier(cmd);
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, optical_pipelines.shared.layout, 0, 1,
                                        &pool.set, 0, nullptr);
                vkCmdDispatch(cmd, groups_x, groups_y, 1);
            });
        });
    }
    context.immediate_submit([&](VkCommandBuffer cmd) { record_readback(cmd, image, readback, image_bytes); });
    // Returned as read, with no division by spp on the host. Bands vary fastest: band b of pixel p
    // is at p * n_bands + b, as simulate_brf reads it.
    result.radiance = download_floats(readback, image_floats);
    if (request.standard_error)
        result.standard_error = standard_error_from_squares(download_floats(*s[kSeSquares], image_floats), spp);
    if (request.event_aov) result.event_aov = download_floats(*s[kEvents], 4 * image_floats);
    if (request.scattering_order) {
        result.order_layers = params.order_layers;
        result.scattering_order = download_floats(*s[kOrders], order_layers * image_floats);
    }
    return result;
}

}  // namespace qaro::vulkan
