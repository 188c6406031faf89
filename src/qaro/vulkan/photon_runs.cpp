// The flux and forward radiation runs: one forward photon program in two
// modes, paced submissions of at most 2,097,152 photons dispatched as
// (photons / 64, bands), 64-bit fixed-point accumulators read back once at the
// end. Integer accumulation makes the result independent of the split.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/photon_grid.hpp"
#include "vulkan/flux_params.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/run_checks.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/scene_tables.hpp"
#include "vulkan/submission_pacing.hpp"
#include "vulkan/vk_check.hpp"

namespace qaro::vulkan {
namespace {

constexpr uint32_t kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Photons of the first (probe) submission of a run.
constexpr uint64_t kFirstPhotonSubmission = 4096;

// A run-local storage buffer holding `data` (at least one word).
template <typename T>
std::unique_ptr<Buffer> table_buffer(VulkanContext& context, const std::vector<T>& data) {
    // The size is the vector's own, so callers have to pass tables with content; photon_tables and
    // the row counts below see to that where a table could be empty.
    const uint64_t bytes = data.size() * sizeof(T);
    auto b = std::make_unique<Buffer>(context, bytes, kStorage, kHostVisibleCoherent);
    b->upload(data.data(), bytes);
    return b;
}

// Rounds up to whole 32-bit words, so 5 bytes become 8. The buffer is host-visible, which is why
// the tallies can be downloaded without a copy.
std::unique_ptr<Buffer> zero_buffer(VulkanContext& context, uint64_t bytes) {
    return table_buffer(context, std::vector<uint32_t>(static_cast<size_t>((bytes + 3) / 4), 0u));
}

// `count` is in tallies. Each is a 64-bit number read as two 32-bit words, so 3 tallies take 6
// words or 24 bytes. With a count of zero nothing is downloaded.
std::vector<float> download_fixed_point(const Buffer& b, uint64_t count) {
    std::vector<uint32_t> words(static_cast<size_t>(2 * count));
    if (count > 0) b.download(words.data(), count * 8);
    return fixed_point_to_float(words.data(), count);
}

// Refuses sky offsets whose tables reach beyond the spectral table (the
// program would read outside it); the backward run's messages.
void check_photon_light_spectra(const VulkanSceneManager& scene, int n_bands, const char* sun_message) {
    // The sun must have a spectrum, so a negative offset is refused here, unlike for the
    // directional and hw skies, where it means absent. The sum is taken in 64 bits: offset 10 with
    // 4 bands just fits a table of 14 values, and offset 11 does not.
    const size_t n = scene.spectral_params.size();
    const int64_t o = scene.emitter.spectral_offset;
    if (o < 0 || o + n_bands > static_cast<int64_t>(n)) throw std::out_of_range(sun_message);
    check_light_spectra(scene, n_bands);
}

// Decides who closes the energy balance. When true, the shader is told to account for transport;
// when false, both runs call close_energy_balance on the host after the download.
bool transport_accounted(const VulkanSceneManager& scene) {
    return !scene.optical_turbid_media.empty() || scene.directional_sky_spectral_offset >= 0 ||
           scene.hw_sky_spectral_offset >= 0;
}

// Fills the fields both runs share. The caller must still set the grid, mode, layers, terrain and
// per_leaf fields, and run_photon_batches sets photon_count and photon_offset for each submission.
ForwardFluxParams photon_params(const VulkanSceneManager& scene, float X, float Y, long num_photons, int n_bands,
                                float prob_sun, int max_depth, int rr_depth, bool decompose, uint32_t n_primitives) {
    ForwardFluxParams p;
    p.n_bands = static_cast<uint32_t>(n_bands);
    p.max_depth = max_depth;
    p.rr_depth = rr_depth;
    p.extent_x = X;
    p.extent_y = Y;
    p.measurement_height = scene.measurement_plane;
    // Divides by the photons of the whole run, not of one submission, so the submissions simply
    // add up. A 10 x 10 extent with one million photons gives 0.0001 per photon.
    p.area_per_photon = X * Y / static_cast<float>(num_photons);
    p.sun_direction[0] = scene.emitter.direction.x;
    p.sun_direction[1] = scene.emitter.direction.y;
    p.sun_direction[2] = scene.emitter.direction.z;
    p.hw_sky_sun_direction[0] = scene.hw_sky_sun_direction.x;
    p.hw_sky_sun_direction[1] = scene.hw_sky_sun_direction.y;
    p.hw_sky_sun_direction[2] = scene.hw_sky_sun_direction.z;
    p.tile_x = X;
    p.tile_y = Y;
    p.scene_top = scene.scene_max.z;
    p.repetitions = static_cast<float>(scene.repetitive_count);
    p.sun_spectral_offset = scene.emitter.spectral_offset;
    p.sky_spectral_offset = scene.sky_spectral_offset;
    p.hw_sky_spectral_offset = scene.hw_sky_spectral_offset;
    p.decompose = decompose ? 1u : 0u;
    p.prob_sun = prob_sun;
    // Factor carried by the fixed-point tallies. The same value must go to unscale_photon_tallies
    // after the download.
    p.accumulator_scale = photon_accumulator_scale(scene, X, Y, n_bands);
    p.transport_accounting = transport_accounted(scene) ? 1.0f : 0.0f;
    p.surface_window = scene.surface_window();
    p.n_primitives = n_primitives;
    // Shifted by one so that an absent sky fits an unsigned field: offset -1 becomes 0 and offset
    // 5 becomes 6.
    p.directional_sky_slot = static_cast<uint32_t>(scene.directional_sky_spectral_offset + 1);
    p.n_media = static_cast<uint32_t>(scene.optical_turbid_media.size());
    p.n_material_medium_ids = static_cast<uint32_t>(scene.material_medium_ids_.size());
    p.scene_min[0] = scene.scene_min.x, p.scene_min[1] = scene.scene_min.y, p.scene_min[2] = scene.scene_min.z;
    p.scene_max[0] = scene.scene_max.x, p.scene_max[1] = scene.scene_max.y, p.scene_max[2] = scene.scene_max.z;
    return p;
}

// One descriptor per binding, each a buffer range.
struct BufferRange {
    // Borrowed, not owned: the buffer must stay alive until the last submission using the set has
    // finished.
    const Buffer* buffer;
    uint64_t offset;
    uint64_t range;  // VK_WHOLE_SIZE for the whole buffer
};

// Binding 0 receives the acceleration structure and range k receives binding k + 1, so the order
// of the list must match the shader.
void write_ranges(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                  const std::vector<BufferRange>& ranges) {
    auto as_info = vk_struct<VkWriteDescriptorSetAccelerationStructureKHR>(
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR);
    as_info.accelerationStructureCount = 1;
    as_info.pAccelerationStructures = &tlas;
    // Sized up front because the writes below keep pointers to its elements; growing it in the
    // loop could move them and leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(ranges.size());
    std::vector<VkWriteDescriptorSet> writes;
    auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    // An acceleration structure has no buffer info and is passed through the pNext chain, so
    // as_info has to live until the update call.
    w.pNext = &as_info;
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    writes.push_back(w);
    for (size_t k = 0; k < ranges.size(); ++k) {
        infos[k] = VkDescriptorBufferInfo{ranges[k].buffer->buffer, ranges[k].offset, ranges[k].range};
        auto b = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        b.dstSet = set;
        b.dstBinding = static_cast<uint32_t>(k + 1);
        b.descriptorCount = 1;
        b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.pBufferInfo = &infos[k];
        writes.push_back(b);
    }
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

BufferRange whole(const Buffer& b) { return {&b, 0, VK_WHOLE_SIZE}; }

float elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<float>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1.0e6);
}

// The bands run along the dispatch's y dimension.
void check_band_dispatch(const VulkanContext& context, int n_bands, const char* run) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    // run_photon_batches passes the band count directly as the y group count, so it is compared
    // with that limit without any rounding. Callers check that it is positive first, since a
    // negative value would turn huge in the cast.
    if (static_cast<uint64_t>(n_bands) > properties.limits.maxComputeWorkGroupCount[1])
        throw std::invalid_argument(std::string("Vulkan ") + run + " band count exceeds the device's dispatch limit");
}

// The program over `num_photons` photons and all bands, in paced submissions.
void run_photon_batches(VulkanSceneManager& scene, VkDescriptorSet set, ForwardFluxParams& params,
                        Buffer& params_buffer, long num_photons, int n_bands,
                        const std::function<void(long, long, float)>& progress) {
    // Entry 1 is for scenes with turbid media and entry 0 for those without. The caller must have
    // created the pipelines already.
    const VkPipeline pipeline = scene.flux_pipelines.pipelines[scene.optical_turbid_media.empty() ? 0 : 1];
    const auto start = std::chrono::steady_clock::now();
    SubmissionPacer pacer(kFirstPhotonSubmission, kPhotonsPerBatch);
    run_paced_submissions(static_cast<uint64_t>(num_photons), pacer, [&](uint64_t first, uint64_t count) {
        // Both values fit 32 bits because the two runs refuse more than 4294967295 photons.
        params.photon_count = static_cast<uint32_t>(count);
        params.photon_offset = static_cast<uint32_t>(first);
        // The block is shared by all submissions, so the previous one must have finished before
        // this overwrites it.
        params_buffer.upload(&params, sizeof(params));
        scene.context.immediate_submit([&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, scene.flux_pipelines.shared.layout, 0, 1,
                                    &set, 0, nullptr);
            // One row of groups per band, each group tracing 64 photons. The count is rounded up:
            // 4096 photons need 64 groups and 100 need 2, with photon_count giving the exact
            // number.
            vkCmdDispatch(cmd, static_cast<uint32_t>((count + 63) / 64), static_cast<uint32_t>(n_bands), 1);
            // Placed after the dispatch, so it serves two readers: the next submission, which adds
            // to the same tallies, and the host, which downloads them after the last one.
            auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                                 nullptr, 0, nullptr);
        });
        // Runs after the submission, on the calling thread. An exception thrown by the callback
        // ends the run before any tally is downloaded.
        if (progress) progress(static_cast<long>(first + count), num_photons, elapsed_ms(start));
    });
}

// Bindings 1 to 6 of both photon runs: geometry, records and the spectral table.
struct PhotonTableBuffers {
    std::unique_ptr<Buffer> normals, triangles, meshes, instances, materials, spectral;
};

// The scene tables of a photon run; `with_vertices` packs the vertex array.
struct PhotonTables {
    RayQuerySceneTables tables;
    // First primitive of each instance, without the closing total.
    std::vector<uint32_t> instance_offsets;
    // The total over all instances, which sizes the leaf tally.
    uint32_t n_primitives = 0;
};

PhotonTables photon_tables(const VulkanSceneManager& scene, bool with_vertices) {
    PhotonTables t;
    t.tables = build_ray_query_scene_tables(scene, false);
    // Without vertices there is no vertex buffer to index, so the mesh records' starting positions
    // are set to zero along with the emptied array. simulate_forward_radiation asks for vertices
    // when turbid media are present, simulate_flux in any case.
    if (!with_vertices) {
        t.tables.vertices.clear();
        for (OpticalMeshRecord& m : t.tables.mesh_records) m.first_vertex = 0;
    }
    const std::vector<uint32_t> offsets = scene.instance_primitive_offsets();
    // The last offset is the total and goes to n_primitives instead: instances of 10 and 5
    // primitives give offsets 0 and 10 and a total of 15.
    t.instance_offsets.assign(offsets.begin(), offsets.end() - 1);
    t.n_primitives = offsets.back();
    // A scene without instances still gets one entry, so the buffer made from the list is not
    // empty.
    if (t.instance_offsets.empty()) t.instance_offsets.push_back(0);
    return t;
}

// The buffers belong to the returned struct, which the run must hold until its last submission has
// finished.
PhotonTableBuffers table_buffers(VulkanContext& context, const RayQuerySceneTables& tables) {
    PhotonTableBuffers b;
    b.normals = table_buffer(context, tables.normals);
    b.triangles = table_buffer(context, tables.triangles);
    b.meshes = table_buffer(context, tables.mesh_records);
    b.instances = table_buffer(context, tables.instance_records);
    b.materials = table_buffer(context, tables.material_records);
    b.spectral = table_buffer(context, tables.spectral_params);
    return b;
}

}  // namespace

// Checks the whole input, uploads the tables, traces the photons through run_photon_batches in
// mode 0 and converts the tallies to floats. Unlike the backward run, its buffers are local and
// freed on return; what stays on the manager is the pipelines.
backend::FluxResult VulkanSceneManager::simulate_flux(int nx, int ny, long num_photons, int n_bands, float prob_sun,
                                                      int max_bounces, int max_depth, int rr_depth, bool decompose,
                                                      std::function<void(long, long, float)> progress) {
    if (!built) throw std::runtime_error("Vulkan: build the scene before simulating flux");
    if (nx <= 0 || ny <= 0) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    if (num_photons <= 0) throw std::invalid_argument("Vulkan flux photon count must be positive");
    // Photons are numbered with 32-bit offsets and counts in the parameter block.
    if (num_photons > 4294967295L)
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    backend::check_prob_sun(prob_sun);
    // The spectra were laid out for the built scene's bands, so another count would read across
    // them.
    if (n_bands <= 0 || n_bands != num_bands)
        throw std::invalid_argument("Vulkan flux band count must match the built scene");
    check_device_grid({static_cast<uint64_t>(nx), static_cast<uint64_t>(ny), static_cast<uint64_t>(n_bands)});
    if (max_depth <= 0 || rr_depth < 0) throw std::invalid_argument("Vulkan flux path depths are invalid");
    if (materials.empty() || spectral_params.empty())
        throw std::runtime_error("Vulkan flux requires optical scene data");
    check_photon_light_spectra(*this, n_bands, "Vulkan flux sun spectrum is invalid");
    check_band_dispatch(context, n_bands, "flux");
    float X = 0.0f, Y = 0.0f;
    scene_extent(*this, X, Y);
    // Refuses infinities, and through the negated comparisons also NaN, zero, negative and
    // subnormal extents. X and Y enter the area per photon and the accumulator scale.
    if (!(std::isfinite(X) && std::isfinite(Y)) || !(X >= 1.17549435e-38f) || !(Y >= 1.17549435e-38f))
        throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
    check_meshes_and_materials(*this, n_bands,
                               {"Vulkan flux requires one normal per vertex",
                                "Vulkan: mesh material id is outside the material table",
                                "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials",
                                "Vulkan: material spectrum is outside the spectral parameter buffer"});
    check_material_types(*this, "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials");

    const PhotonTables t = photon_tables(*this, true);
    // Tallies in one grid: 10 x 10 cells with 4 bands make 400, or 3200 bytes at 8 bytes each.
    const uint64_t G = static_cast<uint64_t>(nx) * ny * n_bands;
    // The leaf tally has a row for each primitive and one for each turbid medium.
    const uint64_t rows = static_cast<uint64_t>(t.n_primitives) + optical_turbid_media.size();
    // At least one row per band is allocated, so that the binding has a buffer even in a scene
    // with no rows. The result's leaf field is then left empty.
    const uint64_t leaf_count = static_cast<uint64_t>(n_bands) * std::max<uint64_t>(1, rows);
    // Bottom and top of the single layer, one unit beyond the scene on either side.
    const float vertical[2] = {scene_min.z - 1.0f, scene_max.z + 1.0f};
    VulkanContext& ctx = context;
    const PhotonTableBuffers tb = table_buffers(ctx, t.tables);
    auto down = zero_buffer(ctx, 8 * G), up = zero_buffer(ctx, 8 * G);
    auto down_direct = zero_buffer(ctx, 8 * G), down_diffuse = zero_buffer(ctx, 8 * G);
    auto params_buffer = zero_buffer(ctx, sizeof(ForwardFluxParams));
    auto grid = zero_buffer(ctx, 8 * G);
    auto leaf = zero_buffer(ctx, 8 * leaf_count);
    auto terrain = zero_buffer(ctx, 8ull * n_bands);
    auto range = table_buffer(ctx, std::vector<float>(vertical, vertical + 2));
    auto offsets_b = table_buffer(ctx, t.instance_offsets);
    auto vertices = table_buffer(ctx, t.tables.vertices);
    auto media = table_buffer(ctx, t.tables.turbid_media);
    auto material_media = table_buffer(ctx, t.tables.material_medium_ids);
    auto escaped = zero_buffer(ctx, 8ull * n_bands), incident = zero_buffer(ctx, 8ull * n_bands);
    auto grid_direct = zero_buffer(ctx, 8 * G), grid_diffuse = zero_buffer(ctx, 8 * G);

    // One call creates both pipelines, so a missing one of either kind triggers it.
    if (flux_pipelines.pipelines[0] == VK_NULL_HANDLE || flux_pipelines.pipelines[1] == VK_NULL_HANDLE)
        create_flux_pipeline();
    SingleSetPool pool(context.device, pipeline_descriptions::flux, flux_pipelines.shared.set_layout);
    // The 23 ranges take bindings 1 to 23. The radiation run shares this layout, so the meaning of
    // a position has to stay the same in both lists.
    write_ranges(context.device, pool.set, tlas->handle,
                 {whole(*tb.normals), whole(*tb.triangles), whole(*tb.meshes), whole(*tb.instances),
                  whole(*tb.materials), whole(*tb.spectral), whole(*down), whole(*up), whole(*down_direct), whole(*down_diffuse),
                  whole(*params_buffer), whole(*grid), whole(*leaf), whole(*terrain), whole(*range),
                  whole(*offsets_b), whole(*vertices), whole(*media), whole(*material_media), whole(*escaped),
                  whole(*incident), whole(*grid_direct), whole(*grid_diffuse)});
    ForwardFluxParams params =
        photon_params(*this, X, Y, num_photons, n_bands, prob_sun, max_depth, rr_depth, decompose, t.n_primitives);
    params.nx = nx;
    params.ny = ny;
    // A negative bounce limit is taken as zero.
    params.max_bounces = std::max(max_bounces, 0);
    params.mode = 0;
    params.n_layers = 1;
    // This run takes instance 0 as the terrain, whereas the radiation run lets the caller choose.
    params.terrain_instance = 0;
    params.per_leaf = 1;
    // Changes the batch fields of params but not the accumulator scale or the accounting flag,
    // which are read again below.
    run_photon_batches(*this, pool.set, params, *params_buffer, num_photons, n_bands, progress);

    backend::FluxResult r;
    r.nx = nx, r.ny = ny, r.n_bands = n_bands;
    r.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::optical_flux,
                                        "vulkan.ray_query.optical_flux");
    r.downwelling = download_fixed_point(*down, G);
    r.upwelling = download_fixed_point(*up, G);
    // The two direct and diffuse buffers are allocated and bound either way; without decompose
    // they are not downloaded and the result's fields stay empty.
    if (decompose) {
        r.downwelling_direct = download_fixed_point(*down_direct, G);
        r.downwelling_diffuse = download_fixed_point(*down_diffuse, G);
    }
    r.grid = download_fixed_point(*grid, G);
    if (rows > 0) r.leaf = download_fixed_point(*leaf, static_cast<uint64_t>(n_bands) * rows);
    r.terrain = download_fixed_point(*terrain, n_bands);
    r.escaped = download_fixed_point(*escaped, n_bands);
    r.incident = download_fixed_point(*incident, n_bands);
    r.grid_direct = download_fixed_point(*grid_direct, G);
    r.grid_diffuse = download_fixed_point(*grid_diffuse, G);
    // Must come before the balance is closed, because that step combines the tallies with the
    // extent and the light spectra, which do not carry the scale.
    unscale_photon_tallies(r, params.accumulator_scale);
    // An exact comparison is fine, since the field was assigned either 0 or 1.
    if (params.transport_accounting == 0.0f)
        close_energy_balance(spectral_params, emitter.spectral_offset, emitter.direction.z, sky_spectral_offset, X, Y,
                             n_bands, r.grid, r.terrain, r.incident, r.escaped);
    return r;
}

// Works like simulate_flux but with a grid of layers, in mode 1. Its seven tallies share one
// buffer, each bound as an aligned region and cut out again after a single download.
backend::ForwardRadiationResult VulkanSceneManager::simulate_forward_radiation(
    int nx, int ny, const std::vector<float>& layer_heights, long num_photons, int n_bands, bool per_leaf,
    float prob_sun, int max_depth, int rr_depth, int terrain_instance_id, bool decompose,
    std::function<void(long, long, float)> progress) {
    if (!built) throw std::runtime_error("Vulkan: build the scene before simulating a radiation field");
    if (nx <= 0 || ny <= 0 || layer_heights.size() < 2)
        throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    // The heights are layer edges, so 4 heights make 3 layers. The negated comparison refuses
    // equal neighbours and NaN as well as falling ones.
    for (size_t k = 0; k + 1 < layer_heights.size(); ++k)
        if (!(layer_heights[k] < layer_heights[k + 1]))
            throw std::invalid_argument("Vulkan radiation-field layer heights must be strictly increasing");
    if (num_photons < 1 || num_photons > 4294967295L)
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    backend::check_prob_sun(prob_sun);
    if (n_bands <= 0 || n_bands != num_bands)
        throw std::invalid_argument("Vulkan radiation-field band count must match the built scene");
    if (max_depth <= 0 || rr_depth < 0) throw std::invalid_argument("Vulkan radiation-field path depths are invalid");
    // A negative id passes and means no terrain; the terrain field of the result is then not
    // filled from its tally.
    if (terrain_instance_id >= static_cast<int>(instances.size()))
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    float X = 0.0f, Y = 0.0f;
    scene_extent(*this, X, Y);
    if (!(X > 0.0f) || !(Y > 0.0f)) throw std::runtime_error("Vulkan radiation-field scene extent is unknown");
    const uint64_t L = layer_heights.size() - 1;
    check_device_grid({L, static_cast<uint64_t>(ny), static_cast<uint64_t>(nx), static_cast<uint64_t>(n_bands)});
    if (materials.empty() || spectral_params.empty())
        throw std::runtime_error("Vulkan radiation field requires optical scene data");
    check_photon_light_spectra(*this, n_bands, "Vulkan radiation-field sun spectrum is invalid");
    check_band_dispatch(context, n_bands, "radiation-field");
    check_meshes_and_materials(*this, n_bands,
                               {"Vulkan radiation field requires one normal per vertex",
                                "Vulkan: mesh material id is outside the material table",
                                "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials",
                                "Vulkan: material spectrum is outside the spectral parameter buffer"});
    check_material_types(*this, "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials");

    const bool media_present = !optical_turbid_media.empty();
    // The vertex array is packed just for turbid media; otherwise its binding receives the zero
    // word.
    const PhotonTables t = photon_tables(*this, media_present);
    const uint64_t G = L * static_cast<uint64_t>(ny) * nx * n_bands;
    const uint64_t rows = static_cast<uint64_t>(t.n_primitives) + optical_turbid_media.size();
    const uint64_t P = static_cast<uint64_t>(n_bands) * std::max<uint64_t>(1, rows);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    // Vulkan requires a storage range to start at a multiple of this limit. The minimum of 4 keeps
    // offsets on whole words, which the slicing after the download relies on.
    const uint64_t align = std::max<uint64_t>(4, properties.limits.minStorageBufferOffsetAlignment);
    // Regions 0 to 6 hold grid, leaf, terrain, escaped, incident, direct grid and diffuse grid;
    // the bindings and the read-back below both use these numbers.
    const ForwardAccumulatorLayout layout = forward_accumulator_layout(G, P, static_cast<uint32_t>(n_bands), align);

    VulkanContext& ctx = context;
    const PhotonTableBuffers tb = table_buffers(ctx, t.tables);
    // Placeholder for bindings this run has no data for, since a descriptor still needs a valid
    // buffer.
    auto zero_word = zero_buffer(ctx, 4);
    auto params_buffer = zero_buffer(ctx, sizeof(ForwardFluxParams));
    auto accumulators = zero_buffer(ctx, layout.total);
    auto heights = table_buffer(ctx, layer_heights);
    auto offsets_b = table_buffer(ctx, t.instance_offsets);
    std::unique_ptr<Buffer> vertices, media, material_media;
    if (media_present) {
        vertices = table_buffer(ctx, t.tables.vertices);
        media = table_buffer(ctx, t.tables.turbid_media);
        material_media = table_buffer(ctx, t.tables.material_medium_ids);
    }
    const auto region = [&](int k) { return BufferRange{accumulators.get(), layout.offsets[k], layout.sizes[k]}; };
    const BufferRange zero = whole(*zero_word);

    if (flux_pipelines.pipelines[0] == VK_NULL_HANDLE || flux_pipelines.pipelines[1] == VK_NULL_HANDLE)
        create_flux_pipeline();
    // Describes a set for the layout that the flux run also uses: an acceleration structure and 23
    // storage buffers, which the list below must fill completely.
    SingleSetPool pool(context.device, {"forward_flux.spv", "radiation", "main", true, 23, 0},
                       flux_pipelines.shared.set_layout);
    // Bindings 7 to 10 are the flux run's up and down tallies and get the zero word. Binding 15,
    // the vertical range there, takes the layer heights here.
    write_ranges(context.device, pool.set, tlas->handle,
                 {whole(*tb.normals), whole(*tb.triangles), whole(*tb.meshes), whole(*tb.instances),
                  whole(*tb.materials), whole(*tb.spectral), zero, zero, zero, zero, whole(*params_buffer), region(0), region(1), region(2),
                  whole(*heights), whole(*offsets_b), media_present ? whole(*vertices) : zero,
                  media_present ? whole(*media) : zero, media_present ? whole(*material_media) : zero, region(3),
                  region(4), region(5), region(6)});
    ForwardFluxParams params =
        photon_params(*this, X, Y, num_photons, n_bands, prob_sun, max_depth, rr_depth, decompose, t.n_primitives);
    params.nx = nx;
    params.ny = ny;
    params.max_bounces = 0;
    params.mode = 1;
    params.n_layers = static_cast<uint32_t>(L);
    params.terrain_instance = terrain_instance_id;
    params.per_leaf = per_leaf ? 1u : 0u;
    run_photon_batches(*this, pool.set, params, *params_buffer, num_photons, n_bands, progress);

    // One download fetches all regions. Rounding up keeps the vector large enough if the total is
    // not a whole number of words.
    std::vector<uint32_t> words(static_cast<size_t>((layout.total + 3) / 4));
    accumulators->download(words.data(), layout.total);
    // Byte offsets become word indexes and byte sizes become tally counts: a region at byte 256
    // with 64 bytes starts at word 64 and holds 8 values.
    const auto region_values = [&](int k) {
        return fixed_point_to_float(words.data() + layout.offsets[k] / 4, layout.sizes[k] / 8);
    };
    backend::ForwardRadiationResult r;
    r.nx = nx, r.ny = ny, r.n_layers = static_cast<int32_t>(L), r.n_bands = n_bands;
    r.identity = backend::make_identity(backend::NativeBackend::vulkan, backend::NativeWorkflow::optical_forward,
                                        "vulkan.ray_query.optical_forward");
    r.grid = region_values(0);
    // Region 1 exists in the buffer even without per_leaf; it is then left out of the result.
    if (per_leaf && rows > 0) r.leaf = region_values(1);
    if (terrain_instance_id >= 0) r.terrain = region_values(2);
    r.escaped = region_values(3);
    r.incident = region_values(4);
    r.grid_direct = region_values(5);
    r.grid_diffuse = region_values(6);
    // As in the flux run, the scale is removed before the balance is closed with unscaled spectra
    // and extent.
    unscale_photon_tallies(r, params.accumulator_scale);
    if (params.transport_accounting == 0.0f)
        close_energy_balance(spectral_params, emitter.spectral_offset, emitter.direction.z, sky_spectral_offset, X, Y,
                             n_bands, r.grid, r.terrain, r.incident, r.escaped);
    return r;
}

}  // namespace qaro::vulkan
