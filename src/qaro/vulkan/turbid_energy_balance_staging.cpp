// The coupled leaf energy balance of a resident domain on the device. Each
// iteration: the owners' longwave sources from the current leaf temperatures
// (mode 1, into workspace slot 9, which the thermal leaf RRT reads as its
// per-instance source, so the leaves' own emission reaches the transport), the
// thermal RRT, the damped Newton update of every sample (mode 2), the state
// record (mode 0) and the status (mode 3); the host reads 8 bytes to decide.
// A last radiative step and state record follow the loop.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checks.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_process_records.hpp"
#include "vulkan/turbid_process_staging.hpp"

namespace qaro::vulkan {

namespace {

// Values of the push block's mode word; one pipeline and one descriptor set serve all four, so a
// change of mode costs only a new push.
enum EnergyBalanceMode : uint32_t { state_record = 0, owner_sources = 1, leaf_update = 2, status = 3 };

constexpr uint32_t kEnergyBalanceBindings = 15;  // binding 15 of the layout stays unwritten

// The thermal transport of the domain's samples: every owner's samples in its
// own medium only, leaves black but for reflectance 1 - emissivity.
struct LongwaveInputs {
    backend::TurbidRadiationOwnerTransport transport;
    std::vector<float> instance_emissivity;
    std::vector<float> instance_lw_radiance;
};

// Builds the host-side tables of the thermal transport from the owners. The per-owner lists run in
// owner order; the medium and instance tables are indexed by id, and an id that is negative or
// past the table is skipped rather than written.
LongwaveInputs longwave_inputs(const backend::OwnedTurbidEnergyBalanceRequest& r, uint64_t samples, uint64_t media,
                               uint64_t instances) {
    LongwaveInputs in;
    backend::TurbidRadiationOwnerTransport& t = in.transport;
    t.owner_active_offsets.push_back(0);
    t.medium_reflectance.assign(media, 0.0f);
    t.medium_back_reflectance.assign(media, 0.0f);
    t.medium_transmittance.assign(media, 0.0f);
    std::vector<bool> named(media, false);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& owner = r.owners[o];
        t.owner_medium_ids.push_back(owner.transport_medium_id);
        t.owner_instance_ids.push_back(owner.transport_instance_id);
        t.active_medium_ids.push_back(owner.transport_medium_id);
        t.active_instance_ids.push_back(owner.transport_instance_id);
        // One active entry per owner, so the offsets simply count up: three owners give 0, 1, 2,
        // 3.
        t.owner_active_offsets.push_back(static_cast<uint32_t>(o + 1));
        const int32_t m = owner.transport_medium_id;
        // The first owner that names a medium sets its reflectance, and later owners of that
        // medium leave it alone: emissivities 0.98 and then 0.95 on medium 0 give 1 - 0.98 = 0.02.
        if (m >= 0 && static_cast<uint64_t>(m) < media && !named[m]) {
            t.medium_reflectance[m] = t.medium_back_reflectance[m] = 1.0f - owner.emissivity;
            named[m] = true;
        }
    }
    t.expanded_active_count = samples;
    t.sky_diffuse_radiance = {r.sky_lw_radiance};
    // A scene without instances still gets one slot, so neither vector is empty and slot 9 has
    // something to upload and bind.
    const uint64_t slots = std::max<uint64_t>(instances, 1);
    in.instance_emissivity.assign(slots, 0.98f);
    for (uint64_t o = 0; o < r.owner_count; ++o) {
        const int32_t i = r.owners[o].transport_instance_id;
        // Here a later owner of the same instance replaces the earlier value; instances no owner
        // names keep 0.98.
        if (i >= 0 && static_cast<uint64_t>(i) < instances) in.instance_emissivity[i] = r.owners[o].emissivity;
    }
    const double t_air = r.air_temperature;
    // Scaled in double and narrowed once at the end; an air temperature of 300 gives about 143.3
    // for each instance before the first owner_sources pass.
    const float air = static_cast<float>(std::pow(t_air, 4) * 5.55696693062e-08 * 0.31830987334251404);
    in.instance_lw_radiance.assign(slots, instances >= 1 ? air : 0.0f);
    return in;
}

}  // namespace

VulkanSceneManager::StagedTurbidEnergyBalance VulkanSceneManager::stage_turbid_energy_balance(
    const backend::TurbidDomainStorage::Resident& domain, const backend::OwnedTurbidEnergyBalanceRequest& request,
    const turbid::TurbidStateToken& source_token) {
    return stage_turbid_coupled_physiology(domain, request, source_token);
}

// The result lives in freshly made buffers that travel back with their token; this function adds
// no entry to turbid_state_buffers. The workspaces belong to the scene and are reused by later
// calls.
VulkanSceneManager::StagedTurbidEnergyBalance VulkanSceneManager::stage_turbid_coupled_physiology(
    const backend::TurbidDomainStorage::Resident& domain, const backend::OwnedTurbidEnergyBalanceRequest& r,
    const turbid::TurbidStateToken& source_token) {
    backend::validate_turbid_energy_balance_request(r, domain.descriptor());
    require_optical_turbid_scene(*this,
                                 "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    const backend::TurbidSamplingDebugResult& pool = domain.sample_pool;
    const uint64_t n = pool.samples.size(), O = r.owner_count, I = instances.size();
    // These counts are narrowed to 32 bits for the push block and the tracer call, and the last
    // check covers the plane count times n, the number of values in a whole state.
    backend::require_native_index(n, "Turbid energy-balance sample");
    backend::require_native_index(O, "Turbid energy-balance owner");
    backend::require_native_index(uint64_t{backend::kTurbidStatePlaneCount} * n, "Vulkan Turbid state plane");
    // A state of another domain would feed its values to this domain's samples.
    if (source_token.domain_id != domain.domain_id) turbid::throw_stale_turbid_state_token();
    const auto source = turbid_state_buffers.find(source_token.state_id);
    if (source == turbid_state_buffers.end() || !source->second.state || !source->second.convergence)
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    const TurbidDomainBuffers& resident = resident_domain_buffers(
        *this, domain.domain_id, "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    if (!turbid_energy_balance_workspace)
        turbid_energy_balance_workspace = std::make_unique<TurbidEnergyBalanceWorkspace>();
    TurbidEnergyBalanceWorkspace& ws = *turbid_energy_balance_workspace;
    const LongwaveInputs longwave = longwave_inputs(r, n, static_cast<uint64_t>(num_optical_turbid_media()), I);

    StagedTurbidEnergyBalance staged;
    staged.storage = turbid_states;
    staged.token = staged.storage.build_device_energy_balance(domain, r.workflow_revision, source_token);
    staged.state = make_staged_buffer(context, backend::kTurbidStatePlaneCount * 4 * n, kStagedStateUsage);
    staged.convergence = make_staged_buffer(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const Buffer& source_state = *source->second.state;
    const uint64_t state_bytes = staged.state->size;
    // Clears every plane first, so one that no mode writes reads as zero and not as whatever the
    // new memory held.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, staged.state->buffer, 0, state_bytes, 0); });

    const uint64_t per_sample = 4 * std::max<uint64_t>(n, 1);
    // Bytes for slots 1 to 12, entry k - 1 for slot k. Slots 5 and 6 are 0 and skipped because the
    // set below binds neither. Counts are raised to at least one so that a bound slot never has
    // size zero.
    const uint64_t sizes[12] = {40 * std::max<uint64_t>(O, 1), per_sample, per_sample, per_sample, 0, 0,
                                per_sample, per_sample, 4 * std::max<uint64_t>(I, 1), per_sample, 4, 4};
    for (int k = 1; k <= 12; ++k)
        if (sizes[k - 1] > 0) ensure_turbid_buffer_capacity(ws.slot(k), context, sizes[k - 1]);
    std::vector<TurbidEnergyBalanceOwnerRecord> records;
    records.reserve(O);
    for (uint64_t o = 0; o < O; ++o) records.push_back(turbid_energy_balance_owner_record(r.owners[o]));
    if (!records.empty()) ws.at(1).upload(records.data(), sizeof(TurbidEnergyBalanceOwnerRecord) * O, 0);
    ws.at(9).upload(longwave.instance_lw_radiance.data(), 4 * longwave.instance_lw_radiance.size(), 0);
    // Start temperatures: the source's sunlit and shaded temperature planes.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
        // Planes lie one after another, each n floats long, so plane p starts at byte 4 * p * n:
        // with n = 1000, plane 7 starts at 28,000.
        const VkBufferCopy sunlit{4 * uint64_t{backend::turbid_state_plane(0, 6)} * n, 0, 4 * n};
        const VkBufferCopy shaded{4 * uint64_t{backend::turbid_state_plane(1, 6)} * n, 0, 4 * n};
        vkCmdCopyBuffer(cmd, source_state.buffer, ws.at(7).buffer, 1, &sunlit);
        vkCmdCopyBuffer(cmd, source_state.buffer, ws.at(8).buffer, 1, &shaded);
    });

    if (turbid_energy_balance_assemble_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_energy_balance_assemble, turbid_energy_balance_assemble_pipeline);
    SingleSetPool set(context.device, relabelled(pipeline_descriptions::turbid_energy_balance_assemble, "turbid energy balance"),
                      turbid_energy_balance_assemble_pipeline.set_layout);
    // Slot 9 is bound for exactly the instances: the kernel reads its length.
    std::vector<const Buffer*> bound = {&source_state, resident.owner_offsets.get(), &ws.at(1), &ws.at(2),
                                        &ws.at(3),     &ws.at(4),                     &source_state, &ws.at(7),
                                        &ws.at(8),     &ws.at(9),                     staged.state.get(),
                                        staged.convergence.get(), &ws.at(10), &ws.at(11), &ws.at(12)};
    std::vector<uint64_t> ranges(kEnergyBalanceBindings, 0);
    // The workspace outlives this solve and its buffer may be longer than this scene needs, so the
    // range is set explicitly: three instances bind 12 bytes, none bind 4.
    ranges[9] = 4 * longwave.instance_lw_radiance.size();
    write_descriptor_set(context.device, set.set, VK_NULL_HANDLE, bound, ranges);

    TurbidEnergyBalancePush push{static_cast<uint32_t>(n),
                                 static_cast<uint32_t>(O),
                                 state_record,
                                 r.air_temperature,
                                 r.vapor_pressure,
                                 static_cast<uint32_t>(r.newton_max_iterations),
                                 r.newton_tolerance,
                                 r.damping,
                                 r.convergence_tolerance};
    const uint32_t zero = 0, one = 1;
    ws.at(11).upload(&zero, 4, 0);
    ws.at(12).upload(&one, 4, 0);
    if (!turbid_radiation_workspace) turbid_radiation_workspace = std::make_unique<TurbidRadiationWorkspace>();
    const TurbidKernelBinding kernel{turbid_energy_balance_assemble_pipeline.pipeline,
                                     turbid_energy_balance_assemble_pipeline.layout, set.set};
    // Only the mode differs between passes. vkCmdPushConstants takes the bytes while recording, so
    // changing push.mode for the next pass cannot reach one already recorded.
    const auto dispatch = [&](uint32_t mode, uint64_t items) {
        push.mode = mode;
        submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
            record_turbid_dispatch(cmd, kernel, &push, sizeof(push), items, TurbidBarrier::compute_to_compute);
        });
    };
    // The tracer is given signed ints; a request of 3,000,000,000 rays would turn negative without
    // the clamp to 2,147,483,647.
    const int rays = static_cast<int>(std::min<uint32_t>(r.rays_per_sample, 2147483647u));
    const int depth = static_cast<int>(std::min<uint32_t>(r.max_depth, 2147483647u));
    // The order matters: the sources must be in slot 9 before the tracer reads it, and the
    // tracer's totals in slots 3 and 4 before the leaf update. Copying the totals lets the
    // descriptor set, written once for these slots, serve all iterations.
    const auto radiative_step = [&] {
        dispatch(owner_sources, O);
        const TurbidLeafRRTResidentOutputs rrt = run_turbid_leaf_rrt_gpu_resident_impl(
            *turbid_radiation_workspace, *resident.samples, *resident.owner_offsets, longwave.transport,
            static_cast<uint32_t>(n), static_cast<uint32_t>(O), {0.0f}, {r.sky_lw_radiance}, {}, 1, rays, depth,
            0.0f, 0.0f, 1.0f, 0, true, &longwave.instance_lw_radiance, &longwave.instance_emissivity, &ws.at(9),
            nullptr, nullptr, nullptr);
        submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
            const VkBufferCopy region{0, 0, 4 * n};
            vkCmdCopyBuffer(cmd, rrt.total_top->buffer, ws.at(3).buffer, 1, &region);
            vkCmdCopyBuffer(cmd, rrt.total_bottom->buffer, ws.at(4).buffer, 1, &region);
        });
        dispatch(leaf_update, n);
    };
    // The limit is tested after the body, so at least one step runs; with max_iterations = 1 the
    // tracer runs twice, once here and once after the loop.
    for (uint32_t k = 1;; ++k) {
        radiative_step();
        dispatch(state_record, n);
        // Reset in each iteration, so nothing left by the previous status pass enters this one's
        // result.
        ws.at(11).upload(&zero, 4, 0);
        ws.at(12).upload(&one, 4, 0);
        dispatch(status, n);
        float largest = 0.0f;
        uint32_t all_converged = 0;
        ws.at(11).download(&largest, 4, 0);
        ws.at(12).download(&all_converged, 4, 0);
        if (all_converged != 0 && largest <= r.convergence_tolerance) break;  // a NaN never passes
        // Running out of iterations is no error: the solve goes on with the last temperatures, and
        // the staged convergence buffer travels with them.
        if (k == r.max_iterations) break;
    }
    // The loop's last trace used temperatures from before its leaf update. This step traces again
    // from the updated ones ahead of the final record; the status pass is not repeated.
    radiative_step();
    dispatch(state_record, n);
    // Reduces after the final record, so the group values describe the state that is returned.
    staged.groups = reduce_staged_turbid_state(
        *this, pool, *staged.state, *staged.convergence, *resident.owner_offsets,
        {backend::TurbidStateField::temperature, backend::TurbidStateField::absorbed_lw_top,
         backend::TurbidStateField::sensible_heat, backend::TurbidStateField::latent_heat,
         backend::TurbidStateField::emitted_longwave});
    refuse_non_finite_turbid_groups(staged.groups);
    return staged;
}

}  // namespace qaro::vulkan
