// Vulkan energy-balance transport: validation, the scene packed into primitive
// records and instance offsets, the reusable workspace, paced dispatches of one
// workgroup per primitive and chunk of samples, and the read-back or resident
// hand-over.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checks.hpp"
#include "core/radiation_input_checks.hpp"
#include "vulkan/dispatch.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/submission_pacing.hpp"

namespace qaro::vulkan {
namespace {

// The same seed goes into every run, including each group of bands when a spectrum is split.
constexpr uint32_t kEnergyBalanceSeed = 7765;
constexpr int kMaxFusedBands = 32;
// Values per band in the directional sky table: 16 * 32 = 512, so a table for three bands has
// 1,536.
constexpr uint64_t kSkyBlock = 16 * 32;
// Samples per primitive in one chunk: fixed, so the sums do not depend on how
// the work is split into submissions (one chunk at the usual sample counts).
constexpr uint32_t kSampleChunk = 4096;
// Primitives of the first (probe) submission of a run.
constexpr uint64_t kFirstPrimitiveSubmission = 64;

// The fields are filled by position further down, so a new or moved field has to change there as
// well as in the shader. All members are 4 bytes wide, which gives 21 words without padding; the
// sun vector starts at byte 32.
struct EnergyBalancePush {
    uint32_t n_primitives;
    uint32_t n_samples;
    uint32_t n_bands;
    uint32_t band_type;
    uint32_t two_sided;
    int32_t repetitive_count;
    uint32_t seed;
    uint32_t gx;
    float sun[3];
    float scene_x_size;
    float scene_y_size;
    float has_sun;
    float has_sky_table;
    float max_depth;
    float surface_window;  // of rays leaving surfaces (core/shared/straight_ray.h)
    uint32_t first_primitive;
    uint32_t primitive_count;
    uint32_t sample_begin;
    uint32_t sample_end;
};
static_assert(sizeof(EnergyBalancePush) == 84, "energy-balance push block is 84 bytes");

// Four groups of four floats, so that the corners and the normal each start on a 16-byte boundary.
// The spare fourth words of v0 and v1 carry integers.
struct PrimitiveRecord {
    float v0[4], v1[4], v2[4], normal[4];
};
static_assert(sizeof(PrimitiveRecord) == 64, "energy-balance primitive record is 64 bytes");

// Copies the bits instead of converting the value. A conversion to float would round integers
// above 16,777,216, whereas the copied pattern gives back the exact word when it is reinterpreted
// as an integer.
float word_bits(uint32_t word) {
    float f;
    std::memcpy(&f, &word, sizeof(f));
    return f;
}

// Corners and normal of every primitive; the fourth words of the first two
// corners carry the bits of its acceleration-structure instance (instances are
// built in scene order) and of its triangle index, the surface its sample rays leave.
std::vector<PrimitiveRecord> primitive_records(const std::vector<PrimitiveGeometry>& prims) {
    std::vector<PrimitiveRecord> records(prims.size());
    for (size_t i = 0; i < prims.size(); ++i) {
        const PrimitiveGeometry& p = prims[i];
        records[i] = {{p.v0.x, p.v0.y, p.v0.z, word_bits(static_cast<uint32_t>(p.instance_id))},
                      {p.v1.x, p.v1.y, p.v1.z, word_bits(static_cast<uint32_t>(p.primitive_id))},
                      {p.v2.x, p.v2.y, p.v2.z, 0.0f},
                      {p.normal.x, p.normal.y, p.normal.z, 0.0f}};
    }
    return records;
}

// The scene's per-primitive temperatures; without them each primitive's material
// temperature (the fallback the CPU transport emits from), 0 K without a material.
std::vector<float> scene_temperatures(const VulkanSceneManager& scene, const std::vector<PrimitiveGeometry>& prims) {
    if (!scene.primitive_temperatures.empty()) return scene.primitive_temperatures;
    std::vector<float> t(prims.size(), 0.0f);
    for (size_t i = 0; i < prims.size(); ++i) {
        const int32_t m = prims[i].material_id;
        // A negative or out-of-range material index leaves the temperature at 0 K instead of
        // reading outside the material list.
        if (m >= 0 && static_cast<size_t>(m) < scene.materials.size()) t[i] = scene.materials[m].params[2];
    }
    return t;
}

// Fixes the usage to storage buffer for the workspace slots. Capacity is a minimum, so later
// transfers pass explicit counts and do not rely on the buffer's size.
Buffer& grown(VulkanContext& context, std::unique_ptr<Buffer>& slot, uint64_t bytes) {
    return ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
}

// Checks what can be judged without the scene; sizes that depend on the number of primitives are
// checked by the caller.
void check_core_arguments(int band_type, int n_samples, int n_bands, int max_depth,
                          const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
                          const std::vector<float>& sky_directional_table) {
    // The cast turns negative values into large ones, so a single comparison rejects both -1 and
    // 2.
    if (static_cast<unsigned>(band_type) > 1u)
        throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    if (n_bands < 1 || n_bands > kMaxFusedBands)
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    const size_t B = static_cast<size_t>(n_bands);
    if (sun_irradiance.size() != B || sky_radiance.size() != B)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (!sky_directional_table.empty() && sky_directional_table.size() != B * kSkyBlock)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
}

}  // namespace

// Runs one group of at most 32 bands. Host arrays are completed with defaults and checked, then
// copied into the workspace, and nested loops over sample chunks and primitive ranges add their
// contributions to the top, bot and sunlit buffers. Arrays with a band axis are band-major: band b
// of primitive i sits at b * P + i. Results are either downloaded or, when resident_outputs is
// given, left on the device and handed over as buffer pointers.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu_impl(
    int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance, std::vector<float>* sunlit_fraction,
    ResidentEnergyBalanceBuffers* resident_outputs, bool upload_scene_state, const Buffer* resident_temperatures,
    const Buffer* resident_emissivities) {
    if (!built || !tlas) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    check_core_arguments(band_type, n_samples, n_bands, max_depth, sun_irradiance, sky_radiance,
                         sky_directional_table);
    const int P = n_primitives();
    // An empty scene gives empty results and stops before any buffer is sized or any work is
    // submitted. The sunlit list is cleared so that the caller does not keep values from an
    // earlier run.
    if (P <= 0) {
        if (sunlit_fraction != nullptr) sunlit_fraction->clear();
        return {};
    }
    // Widened before multiplying, since 32 bands of 100,000,000 primitives already exceed a signed
    // 32-bit integer.
    const uint64_t BP = static_cast<uint64_t>(n_bands) * static_cast<uint64_t>(P);
    if (!sw_albedos.empty() && sw_albedos.size() != BP)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    const float length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    // Written as a negated comparison so that a NaN length is rejected too. The length divides the
    // direction when the push block is filled.
    if (!(length > 0.0f)) throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");
    backend::require_native_index(BP, "Vulkan energy balance band-major arrays");

    const std::vector<PrimitiveGeometry> prims = primitive_geometry();
    const std::vector<PrimitiveRecord> records = primitive_records(prims);
    std::vector<uint32_t> offsets = instance_primitive_offsets();
    // Drops the last entry, so neither the buffer size nor the upload below includes it. The list
    // must have at least one entry, because pop_back on an empty vector is undefined.
    offsets.pop_back();
    const std::vector<float> temperatures = scene_temperatures(*this, prims);
    if (temperatures.size() != static_cast<size_t>(P))
        throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    // Without stored emissivities every primitive gets 0.97.
    const std::vector<float> emissivities =
        primitive_emissivities.empty() ? std::vector<float>(P, 0.97f) : primitive_emissivities;
    if (emissivities.size() != static_cast<size_t>(P))
        throw std::runtime_error("Vulkan primitive emissivities have an invalid length");

    // Missing optics fall back in a chain: albedo to zero, front reflectance to albedo, back
    // reflectance to front reflectance, and transmittance to zero. With only an albedo of 0.3
    // given, both faces reflect 0.3 and nothing is transmitted. The order matters, because each
    // fallback uses the one resolved before it, and the references need albedos to stay alive
    // until the uploads are done.
    const std::vector<float> albedos = sw_albedos.empty() ? std::vector<float>(BP, 0.0f) : sw_albedos;
    const std::vector<float>& reflectance = sw_reflectance.empty() ? albedos : sw_reflectance;
    const std::vector<float>& back_reflectance = sw_back_reflectance.empty() ? reflectance : sw_back_reflectance;
    const std::vector<float> transmittance =
        sw_transmittance.empty() ? std::vector<float>(BP, 0.0f) : sw_transmittance;
    if (reflectance.size() != BP || back_reflectance.size() != BP || transmittance.size() != BP)
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    // Passes an empty vector as a null pointer with size zero. The check below receives the
    // caller's arrays, not the ones filled in with defaults.
    const auto given = [](const std::vector<float>& v) {
        return backend::InputValues{v.empty() ? nullptr : v.data(), v.size()};
    };
    backend::require_shortwave_inputs({given(sun_irradiance), given(sky_radiance), given(sky_directional_table),
                                       given(sw_albedos), given(sw_reflectance), given(sw_back_reflectance),
                                       given(sw_transmittance)});

    // The workspace belongs to the scene manager and outlives this call, which is what allows
    // buffers to be reused by later runs and handed out as resident results.
    if (!energy_balance_workspace) energy_balance_workspace = std::make_unique<EnergyBalanceWorkspace>();
    EnergyBalanceWorkspace& ws = *energy_balance_workspace;
    const uint64_t P4 = 4 * static_cast<uint64_t>(P), BP4 = 4 * BP, B4 = 4 * static_cast<uint64_t>(n_bands);
    grown(context, ws.primitives, 64 * static_cast<uint64_t>(P));
    grown(context, ws.instance_offsets, 4 * std::max<uint64_t>(offsets.size(), 1));
    grown(context, ws.temperatures, P4);
    grown(context, ws.emissivities, P4);
    // A resident buffer replaces the workspace one in the descriptor set, so it must hold at least
    // one 4-byte value per primitive. A larger buffer is accepted.
    if (resident_temperatures != nullptr && resident_temperatures->size < P4)
        throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
    if (resident_emissivities != nullptr && resident_emissivities->size < P4)
        throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
    grown(context, ws.albedos, BP4);
    grown(context, ws.sun_irradiance, B4);
    grown(context, ws.sky_radiance, B4);
    // Keeps room for one float when there is no table, as the binding still needs a real buffer.
    grown(context, ws.sky_directional, std::max<uint64_t>(4, 4 * sky_directional_table.size()));
    grown(context, ws.reflectance, BP4);
    grown(context, ws.back_reflectance, BP4);
    grown(context, ws.transmittance, BP4);
    grown(context, ws.top, BP4);
    grown(context, ws.bot, BP4);
    grown(context, ws.sunlit_fraction, P4);

    upload_values(*ws.primitives, records);
    upload_values(*ws.instance_offsets, offsets);
    const bool resident_inputs = resident_temperatures != nullptr || resident_emissivities != nullptr;
    // Host temperatures and emissivities are copied as a pair, and only when neither comes from a
    // resident buffer and the caller asks for it. Otherwise the workspace buffers are left as they
    // are.
    if (!resident_inputs && upload_scene_state) {
        upload_values(*ws.temperatures, temperatures);
        upload_values(*ws.emissivities, emissivities);
    }
    upload_values(*ws.albedos, albedos);
    upload_values(*ws.sun_irradiance, sun_irradiance);
    upload_values(*ws.sky_radiance, sky_radiance);
    // A single zero fills the placeholder; has_sky_table is then pushed as 0 to mark the table as
    // absent.
    if (sky_directional_table.empty())
        upload_values(*ws.sky_directional, std::vector<float>{0.0f});
    else
        upload_values(*ws.sky_directional, sky_directional_table);
    upload_values(*ws.reflectance, reflectance);
    upload_values(*ws.back_reflectance, back_reflectance);
    upload_values(*ws.transmittance, transmittance);
    // The dispatches add to these three buffers, and the workspace may still hold the sums of an
    // earlier run, so they have to start from zero. Clearing happens once per run and not per
    // chunk, or the samples of earlier chunks would be lost. The sunlit buffer has no band axis
    // and takes just the first P zeros, which exist because there is at least one band.
    const std::vector<float> zeros(BP, 0.0f);
    upload_values(*ws.top, zeros);
    upload_values(*ws.bot, zeros);
    upload_values(*ws.sunlit_fraction, zeros.data(), static_cast<uint64_t>(P));

    if (energy_balance_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::energy_balance, energy_balance_pipeline);
    // Chosen once here, because the same pointers go into the descriptor set and, for a resident
    // run, back to the caller.
    const Buffer* bound_temperatures = resident_temperatures != nullptr ? resident_temperatures : ws.temperatures.get();
    const Buffer* bound_emissivities = resident_emissivities != nullptr ? resident_emissivities : ws.emissivities.get();
    // The pool is local to this call, and its one set is bound by every submission below, so it
    // must stay in scope until the last of them has finished.
    SingleSetPool descriptors(context.device, pipeline_descriptions::energy_balance, energy_balance_pipeline.set_layout);
    // The order of this list decides which binding each buffer gets. Swapping two entries would
    // still run, but the shader would read one array as another.
    write_descriptor_set(context.device, descriptors.set, tlas->handle,
                         {ws.primitives.get(), ws.instance_offsets.get(), bound_temperatures, bound_emissivities,
                          ws.albedos.get(), ws.sun_irradiance.get(), ws.sky_radiance.get(), ws.top.get(),
                          ws.bot.get(), ws.sky_directional.get(), ws.reflectance.get(), ws.back_reflectance.get(),
                          ws.transmittance.get(), ws.sunlit_fraction.get()});

    // One band with positive sun is enough to set the flag for the whole group.
    bool sun_positive = false;
    for (float e : sun_irradiance) sun_positive = sun_positive || e > 0.0f;
    // The direction is normalised here, so (0, 3, 4) is pushed as (0, 0.6, 0.8). A negative
    // repetition count becomes 0. The zeros for gx and for the primitive and sample ranges are
    // placeholders that the loops overwrite before each submission.
    EnergyBalancePush push{static_cast<uint32_t>(P),
                           static_cast<uint32_t>(n_samples),
                           static_cast<uint32_t>(n_bands),
                           static_cast<uint32_t>(band_type),
                           two_sided ? 1u : 0u,
                           std::max(repetitive_count, 0),
                           kEnergyBalanceSeed,
                           0u,
                           {sun_dir_x / length, sun_dir_y / length, sun_dir_z / length},
                           scene_x_size,
                           scene_y_size,
                           sun_positive ? 1.0f : 0.0f,
                           sky_directional_table.empty() ? 0.0f : 1.0f,
                           static_cast<float>(max_depth),
                           surface_window(),
                           0u,
                           0u,
                           0u,
                           0u};
    const PipelineGroup& group = energy_balance_pipeline;
    // Created outside the sample loop, so the same pacer serves all chunks instead of starting
    // again with the small probe for each one.
    SubmissionPacer pacer(kFirstPrimitiveSubmission, static_cast<uint64_t>(P));
    const uint32_t samples = static_cast<uint32_t>(n_samples);
    // With 10,000 samples the ranges are 0 to 4096, 4096 to 8192 and 8192 to 10,000, with the end
    // excluded. Taking the minimum against samples - begin keeps the addition from wrapping, since
    // begin is below samples whenever the body runs.
    for (uint32_t begin = 0; begin < samples; begin = push.sample_end) {
        push.sample_begin = begin;
        push.sample_end = begin + std::min(kSampleChunk, samples - begin);
        run_paced_submissions(static_cast<uint64_t>(P), pacer, [&](uint64_t first, uint64_t count) {
            push.first_primitive = static_cast<uint32_t>(first);
            push.primitive_count = static_cast<uint32_t>(count);
            // One workgroup per primitive, folded into rows when a range exceeds the limit along
            // x. For 100,000 primitives gx is 65,535 and gy is 2, which dispatches 131,070 groups,
            // more than there are primitives. The pushed primitive_count tells the shader where
            // the range ends. A count of zero would make the division below fail.
            push.gx = static_cast<uint32_t>(std::min<uint64_t>(count, kMaxWorkgroupsPerDimension));
            const uint32_t gy = static_cast<uint32_t>((count + push.gx - 1) / push.gx);
            context.immediate_submit([&](VkCommandBuffer cmd) {
                record_compute_to_compute_barrier(cmd);  // adds to what earlier submissions wrote
                vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.pipeline);
                vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, group.layout, 0, 1, &descriptors.set,
                                        0, nullptr);
                // Recorded after the range fields are set, as the command copies the block at this
                // moment. Later changes to push affect later submissions only.
                vkCmdPushConstants(cmd, group.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
                vkCmdDispatch(cmd, push.gx, gy, 1);
                // Resident results are read by another compute pass, downloaded ones by the host,
                // so the closing barrier must name the matching reader. With the wrong one, the
                // reader might not see the shader's writes.
                if (resident_outputs != nullptr)
                    record_compute_to_compute_barrier(cmd);
                else
                    record_compute_to_host_barrier(cmd);
            });
        });
    }

    // The handed-over pointers are not owned by the caller. They refer to workspace buffers or to
    // the resident inputs, and a later run clears and refills top and bot, so they should be used
    // before then. The sunlit list is not filled on this path.
    if (resident_outputs != nullptr) {
        *resident_outputs = {ws.top.get(), ws.bot.get(), bound_temperatures, bound_emissivities};
        return {};
    }
    std::pair<std::vector<float>, std::vector<float>> result;
    // Reads exactly BP values, since a reused buffer can be larger than this run needs.
    result.first = download_values<float>(*ws.top, BP);
    // For a one-sided run the second vector stays empty instead of holding zeros.
    if (two_sided) result.second = download_values<float>(*ws.bot, BP);
    if (sunlit_fraction != nullptr) *sunlit_fraction = download_values<float>(*ws.sunlit_fraction, P);
    return result;
}

// Single-band form with a depth of 1. Both sky radiances are checked even though one is used: the
// longwave value for band type 1, the diffuse value for band type 0. The optics other than albedo
// are passed empty and so take their defaults.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu(
    int band_type, int n_samples, float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos) {
    backend::require_radiance(sun_irradiance, "sun_irradiance");
    backend::require_radiance(sky_diffuse_radiance, "sky_diffuse_radiance");
    backend::require_radiance(sky_lw_radiance, "sky_lw_radiance");
    const std::vector<float> none;
    return run_energy_balance_gpu_impl(band_type, n_samples, 1, 1, {sun_irradiance},
                                       {band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance}, none, sun_dir_x,
                                       sun_dir_y, sun_dir_z, two_sided, sw_albedos, none, none, none, nullptr,
                                       nullptr, true, nullptr, nullptr);
}

// Runs up to 32 bands in one pass and a wider spectrum as consecutive groups whose results are
// joined in band order. The sizes are checked here for the full band count because the slices
// below index into the arrays without checks of their own.
EnergyBalanceMultibandResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    if (n_bands < 1) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    const uint64_t B = static_cast<uint64_t>(n_bands);
    if (sun_irradiance.size() != B || sky_diffuse_radiance.size() != B)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (!sky_directional_table.empty() && sky_directional_table.size() != B * kSkyBlock)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    const uint64_t P = static_cast<uint64_t>(std::max(n_primitives(), 0));
    if (!sw_albedos.empty() && sw_albedos.size() != B * P)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    // Split optics are all or nothing here: giving one of the three requires the other two at full
    // size, whereas the inner run would fill a missing one with its default.
    const bool split = !sw_reflectance.empty() || !sw_back_reflectance.empty() || !sw_transmittance.empty();
    if (split && (sw_reflectance.size() != B * P || sw_back_reflectance.size() != B * P ||
                  sw_transmittance.size() != B * P))
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");

    EnergyBalanceMultibandResult out;
    if (n_bands <= kMaxFusedBands) {
        auto [top, bot] = run_energy_balance_gpu_impl(0, n_samples, n_bands, max_depth, sun_irradiance,
                                                      sky_diffuse_radiance, sky_directional_table, sun_dir_x,
                                                      sun_dir_y, sun_dir_z, two_sided, sw_albedos, sw_reflectance,
                                                      sw_back_reflectance, sw_transmittance, &out.sunlit_fraction,
                                                      nullptr, true, nullptr, nullptr);
        out.top = std::move(top);
        out.bot = std::move(bot);
        return out;
    }
    out.top.assign(B * P, 0.0f);
    if (two_sided) out.bot.assign(B * P, 0.0f);
    // An absent array stays empty when sliced, so the inner run still applies its defaults to each
    // group.
    const auto slice = [](const std::vector<float>& v, uint64_t from, uint64_t count) {
        return v.empty() ? std::vector<float>() : std::vector<float>(v.begin() + from, v.begin() + from + count);
    };
    // For 70 bands the groups start at 0, 32 and 64 and hold 32, 32 and 6 bands. With 1,000
    // primitives the last group reads and writes 6,000 values from offset 64,000, which works as
    // one contiguous copy because the arrays are band-major.
    for (uint64_t first = 0, chunk = 0; first < B; first += kMaxFusedBands, ++chunk) {
        const uint64_t m = std::min<uint64_t>(kMaxFusedBands, B - first);
        std::vector<float> sunlit;
        auto [top, bot] = run_energy_balance_gpu_impl(
            0, n_samples, static_cast<int>(m), max_depth, slice(sun_irradiance, first, m),
            slice(sky_diffuse_radiance, first, m), slice(sky_directional_table, first * kSkyBlock, m * kSkyBlock),
            sun_dir_x, sun_dir_y, sun_dir_z, two_sided, slice(sw_albedos, first * P, m * P),
            slice(sw_reflectance, first * P, m * P), slice(sw_back_reflectance, first * P, m * P),
            slice(sw_transmittance, first * P, m * P), &sunlit, nullptr, true, nullptr, nullptr);
        std::copy(top.begin(), top.end(), out.top.begin() + first * P);
        if (two_sided) std::copy(bot.begin(), bot.end(), out.bot.begin() + first * P);
        // The sunlit fraction has one value per primitive and no band axis, so the first group's
        // list is kept and those of later groups are dropped.
        if (chunk == 0) out.sunlit_fraction = std::move(sunlit);
    }
    return out;
}

}  // namespace qaro::vulkan
