// The radiation field of a resident domain on the device: the resident leaf
// RRT, then turbid_radiation_assemble in three passes (unpack, per-sample state
// and spectra, per-owner and per-band groups). Only the group records come back.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/checks.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_process_records.hpp"
#include "vulkan/turbid_process_staging.hpp"

namespace qaro::vulkan {

namespace {

constexpr uint32_t kAssemblePasses = 3;

// Joins the device records with the owner ids of the pool, since the records carry no ids. Records
// lie owner by owner: with 3 bands, owner 1 reads records 3, 4 and 5.
std::vector<backend::TurbidRadiationGroupResult> radiation_groups(
    const std::vector<TurbidRadiationGroupRecord>& records, const backend::TurbidSamplingDebugResult& pool,
    uint64_t bands) {
    std::vector<backend::TurbidRadiationGroupResult> groups(pool.owners.size());
    for (size_t o = 0; o < groups.size(); ++o) {
        backend::TurbidRadiationGroupResult& g = groups[o];
        g.instance_id = pool.owners[o].instance_id;
        g.component_id = pool.owners[o].component_id;
        // Leaf area, support and sunlit share are taken from the owner's first band only. With
        // zero bands each owner reads record 0, which exists because the caller asks for at least
        // one record.
        const TurbidRadiationGroupRecord& first = records[o * bands];
        g.leaf_area = first.leaf_area;
        g.support = first.support;
        g.p_sun = first.p_sun;
        for (uint64_t b = 0; b < bands; ++b) {
            g.absorbed_sw_direct.push_back(records[o * bands + b].absorbed_sw_direct);
            g.absorbed_sw_diffuse.push_back(records[o * bands + b].absorbed_sw_diffuse);
        }
    }
    return groups;
}

}  // namespace

uint64_t checked_size_product(uint64_t a, uint64_t b, const char* label) {
    // Zero is handled first because the next line divides by b.
    if (b == 0) return 0;
    // Tests before multiplying, as the product itself would wrap silently. For b = 4 the largest
    // accepted a is 2^62 - 1; 2^62 throws.
    if (a > UINT64_MAX / b) throw std::invalid_argument(std::string(label) + " size overflows size_t");
    return a * b;
}

void require_optical_turbid_scene(const VulkanSceneManager& scene, const char* message) {
    if (!scene.built || scene.num_optical_turbid_media() < 1) throw std::runtime_error(message);
}

const TurbidDomainBuffers& resident_domain_buffers(const VulkanSceneManager& scene, uint64_t domain_id,
                                                   const char* message) {
    const auto found = scene.turbid_domain_buffers.find(domain_id);
    // A missing entry and an entry lacking either buffer give the same error, so callers may
    // dereference both pointers. The returned reference points into the scene's table and ends
    // with that entry.
    if (found == scene.turbid_domain_buffers.end() || !found->second.samples || !found->second.owner_offsets)
        throw std::runtime_error(message);
    return found->second;
}

std::shared_ptr<Buffer> make_staged_buffer(VulkanContext& context, uint64_t bytes, uint32_t usage) {
    return std::make_shared<Buffer>(context, bytes, usage, kHostVisibleCoherent, kDeviceLocalHostVisibleCoherent);
}

// Builds a complete staged result without writing it into the scene's state tables. Checks come
// first, then the leaf RRT fills the workspace, then the assembly kernel combines its outputs with
// the owners' optics. The workspace and the pipeline do stay in the scene for later calls.
VulkanSceneManager::StagedTurbidRadiation VulkanSceneManager::stage_turbid_radiation_field(
    const backend::TurbidDomainStorage::Resident& domain, const backend::OwnedTurbidRadiationRequest& request) {
    require_optical_turbid_scene(*this, "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    const backend::TurbidSamplingDebugResult& pool = domain.sample_pool;
    const uint64_t n = pool.samples.size(), owners = pool.owners.size(), B = request.band_count;
    const uint64_t spectrum = checked_size_product(n, B, "Vulkan resident radiation spectrum");
    // The kernels index planes and spectra with 32-bit words.
    backend::require_native_index(uint64_t{backend::kTurbidStatePlaneCount} * n, "Vulkan Turbid state plane");
    // Past this check the casts of n x B to 32 bits in the kernels' addressing lose nothing; the
    // product was formed in 64 bits above.
    backend::require_native_index(spectrum, "Vulkan resident radiation spectrum");
    const backend::TurbidRadiationOwnerTransport transport =
        backend::prepare_turbid_radiation_owners(domain, request, static_cast<uint64_t>(num_optical_turbid_media()));
    // 2^31 - 1 is the largest signed 32-bit value, so a larger count of expanded media has no
    // valid device index.
    if (transport.expanded_active_count > 2147483647u)
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    // Created on first use and kept, so its slots carry over from call to call and have to be
    // refilled with this request's data before the assembly reads them.
    if (!turbid_radiation_workspace) turbid_radiation_workspace = std::make_unique<TurbidRadiationWorkspace>();
    TurbidRadiationWorkspace& ws = *turbid_radiation_workspace;
    const TurbidDomainBuffers& resident = resident_domain_buffers(
        *this, domain.domain_id, "Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");

    // Rays and depth are unsigned in the request; the walk counts them in 32-bit signed integers.
    const std::vector<float> sun(request.direct_irradiance, request.direct_irradiance + B);
    // Has to run before the assembly, which binds its five outputs below. The clamps keep large
    // requests positive after the cast: 3,000,000,000 rays per sample become 2,147,483,647 instead
    // of a negative number.
    const TurbidLeafRRTResidentOutputs rrt = run_turbid_leaf_rrt_gpu_resident_impl(
        ws, *resident.samples, *resident.owner_offsets, transport, static_cast<uint32_t>(n),
        static_cast<uint32_t>(owners), sun, transport.sky_diffuse_radiance, {}, static_cast<int>(B),
        static_cast<int>(std::min<uint32_t>(request.rays_per_sample, 2147483647u)),
        static_cast<int>(std::min<uint32_t>(request.max_depth, 2147483647u)), request.sun_direction[0],
        request.sun_direction[1], request.sun_direction[2], turbid_radiation_seed(request.seed), false, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr);

    StagedTurbidRadiation staged;
    staged.storage = turbid_states;
    // The token is built through staged.storage, which starts from turbid_states; this method
    // assigns nothing back to turbid_states.
    staged.token = staged.storage.build_device_radiation(
        domain, request.workflow_revision, std::vector<float>(request.wavelengths, request.wavelengths + B),
        std::vector<float>(request.band_widths, request.band_widths + B));
    staged.spectral_band_count = static_cast<uint32_t>(B);
    // One 4-byte word per plane and sample. The transfer-destination bit in the usage is what
    // permits the zero fill below; the other three buffers are not filled, so they need storage
    // usage alone.
    staged.state = make_staged_buffer(context, backend::kTurbidStatePlaneCount * 4 * n, kStagedStateUsage);
    staged.convergence = make_staged_buffer(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    staged.direct_spectrum = make_staged_buffer(context, 4 * spectrum, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    staged.diffuse_spectrum = make_staged_buffer(context, 4 * spectrum, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const uint64_t state_bytes = staged.state->size;
    // Submitted ahead of the assembly, so a plane that no pass writes reads as zero rather than as
    // leftover memory.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, staged.state->buffer, 0, state_bytes, 0); });

    // Optics is a byte count, groups a record count: 3 owners and 4 bands give 48 bytes and 12
    // records. The minimum of 1 keeps the group buffer and its host copy from being empty.
    const uint64_t optics = 4 * owners * B, groups = std::max<uint64_t>(owners * B, 1);
    ensure_turbid_buffer_capacity(ws.slot(18), context, optics).upload(request.reflectance, optics, 0);
    ensure_turbid_buffer_capacity(ws.slot(19), context, optics).upload(request.back_reflectance, optics, 0);
    ensure_turbid_buffer_capacity(ws.slot(20), context, optics).upload(request.transmittance, optics, 0);
    ensure_turbid_buffer_capacity(ws.slot(21), context, 4 * B).upload(request.wavelengths, 4 * B, 0);
    // No upload here: this slot receives the kernel's group records and is read back at the end.
    ensure_turbid_buffer_capacity(ws.slot(29), context, sizeof(TurbidRadiationGroupRecord) * groups);

    if (turbid_radiation_assemble_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_radiation_assemble, turbid_radiation_assemble_pipeline);
    SingleSetPool set(context.device, pipeline_descriptions::turbid_radiation_assemble,
                      turbid_radiation_assemble_pipeline.set_layout);
    // The list is positional, so its order has to agree with the kernel's descriptors. These
    // sixteen buffers take positions 0 to 15.
    std::vector<const Buffer*> bound = {resident.samples.get(), resident.owner_offsets.get(), rrt.total_top,
                                        rrt.total_bottom,       rrt.direct_top,               rrt.direct_bottom,
                                        rrt.sunlit_probability, &ws.at(18),                   &ws.at(19),
                                        &ws.at(20),             &ws.at(21),                   staged.state.get(),
                                        staged.convergence.get(), staged.direct_spectrum.get(),
                                        staged.diffuse_spectrum.get(), &ws.at(29)};
    // Slots 13 to 17 follow at positions 16 to 20, then slots 1 to 7 at 21 to 27, for 28 buffers
    // in all. They are not filled in this method and rely on what the leaf RRT run left in the
    // workspace.
    for (int k = 13; k <= 17; ++k) bound.push_back(&ws.at(k));
    for (int k = 1; k <= 7; ++k) bound.push_back(&ws.at(k));
    write_descriptor_set(context.device, set.set, VK_NULL_HANDLE, bound);
    const TurbidKernelBinding kernel{turbid_radiation_assemble_pipeline.pipeline,
                                     turbid_radiation_assemble_pipeline.layout, set.set};
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
        // The passes share one command buffer and depend on each other's results, so their order
        // is fixed and the barrier with each dispatch makes one pass's writes visible to the next.
        for (uint32_t pass = 0; pass < kAssemblePasses; ++pass) {
            const TurbidRadiationAssemblePush push{static_cast<uint32_t>(n), static_cast<uint32_t>(owners),
                                                   static_cast<uint32_t>(B), pass};
            // The first two passes run per sample, the last per owner and band: 1,000 samples, 3
            // owners and 4 bands give 1,000, 1,000 and 12 items.
            record_turbid_dispatch(cmd, kernel, &push, sizeof(push), pass == 2 ? owners * B : n,
                                   TurbidBarrier::compute_to_compute);
        }
    });
    std::vector<TurbidRadiationGroupRecord> records(groups);
    ws.at(29).download(records.data(), sizeof(TurbidRadiationGroupRecord) * groups, 0);
    staged.groups = radiation_groups(records, pool, B);
    return staged;
}

}  // namespace qaro::vulkan
