// Static physiology of a resident radiation-stage state on the device: one
// invocation of turbid_physiology_assemble per sample writes the new state
// record, then the pinned state reduction gives the per-owner statistics. The
// iteration budget is spent in passes of about a quarter second, with a look
// for an interrupt between them, until every leaf class has converged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/run_interrupt.hpp"
#include "turbid/turbid_device_state_records.hpp"
#include "vulkan/element_runs.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/submission_pacing.hpp"
#include "vulkan/turbid_dispatch.hpp"
#include "vulkan/turbid_process_records.hpp"
#include "vulkan/turbid_process_staging.hpp"
#include "vulkan/turbid_state_kernel.hpp"

namespace qaro::vulkan {

namespace {

constexpr const char* kStateKernelFile = "turbid_state.spv";

// Makes sure the slot has a Buffer even for zero values, so there is something to bind, and skips
// only the upload. A slot kept from an earlier call may be larger than the content, so shaders
// must take their counts from the push constants.
template <typename T>
void fill_workspace(VulkanContext& context, std::unique_ptr<Buffer>& slot, const T* values, uint64_t count) {
    Buffer& b = ensure_turbid_buffer_capacity(slot, context, sizeof(T) * count);
    if (count > 0) b.upload(values, sizeof(T) * count, 0);
}

// The first pass runs about this many sample-iterations: the whole budget of
// most requests, a few milliseconds of work.
constexpr uint64_t kFirstPassSampleIterations = uint64_t{1} << 20;

// Reads one word per sample and asks for both low bits: 3 and 7 pass, while 1 and 2 do not. The
// first word that fails ends the scan, but the download covers all samples.
bool every_class_converged(const Buffer& convergence, uint64_t n) {
    std::vector<uint32_t> words(n);
    convergence.download(words.data(), 4 * n, 0);
    for (const uint32_t w : words)
        if ((w & 3u) != 3u) return false;
    return true;
}

// Takes `push` by value and rewrites its iteration count and resume flag for each pass, leaving
// the caller's copy alone. Running out of iterations is not an error: the function returns with
// the unconverged samples still marked in `convergence`.
void submit_static_physiology_passes(VulkanContext& context, const TurbidKernelBinding& kernel,
                                     TurbidPhysiologyPush push, uint32_t max_iterations, const Buffer& convergence) {
    const uint64_t n = push.sample_count;
    // With 4096 samples the first pass is offered 1048576 / 4096 = 256 iterations. Above 1048576
    // samples the quotient is 0, and the maximum raises it to one so that the loop advances.
    SubmissionPacer pacer(std::max<uint64_t>(1, kFirstPassSampleIterations / n), max_iterations);
    for (uint64_t done = 0;;) {
        // The pacer is given what is left of the budget, so that the passes together stay within
        // max_iterations.
        push.iterations = static_cast<uint32_t>(pacer.next(max_iterations - done));
        // Zero for the first pass and one afterwards, which tells the kernel that earlier
        // iterations exist to continue from.
        push.resume = done > 0 ? 1 : 0;
        const auto start = std::chrono::steady_clock::now();
        submit_turbid_pass(context, [&](VkCommandBuffer cmd) {
            record_turbid_dispatch(cmd, kernel, &push, sizeof(push), n, TurbidBarrier::compute_to_compute);
        });
        // The wall time of the whole submission is reported back, and the pacer uses it to size
        // the next pass.
        pacer.finished(push.iterations, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        done += push.iterations;
        // The budget is tested first, which spares the download after the last pass.
        if (done >= max_iterations || every_class_converged(convergence, n)) return;
        // Polled only when another pass is due, so a run that has just finished still returns its
        // result.
        poll_run_interrupt();
    }
}

}  // namespace

// Throws for the first field with a bad mean, sunlit mean or shaded mean in any group; an empty
// list passes.
void refuse_non_finite_turbid_groups(const std::vector<backend::TurbidStateAggregate>& groups) {
    // The bound is the largest finite float. NaN fails the comparison, and so does a double too
    // large for a float, so both count as non-finite.
    const auto finite = [](double v) { return std::fabs(v) <= 3.4028234663852886e38; };
    // Fields form the outer loop, so the error names the lowest-numbered bad field whatever the
    // order of the groups.
    for (uint32_t f = 0; f < backend::kTurbidStateFieldCount; ++f) {
        for (const backend::TurbidStateAggregate& g : groups) {
            for (const backend::TurbidStateFieldStatistics& s : g.fields) {
                if (static_cast<uint32_t>(s.field) != f) continue;
                if (!finite(s.mean) || !finite(s.sunlit_mean) || !finite(s.shaded_mean))
                    throw std::invalid_argument(std::string("non-finite Turbid state field: ") +
                                                backend::turbid_state_field_name(s.field));
            }
        }
    }
}

// Runs the state reduction for the given fields only. The scene's pipeline handles are passed
// along with the shader path, which is looked up beside the trace shader.
std::vector<backend::TurbidStateAggregate> reduce_staged_turbid_state(VulkanSceneManager& scene,
                                                                      const backend::TurbidSamplingDebugResult& pool,
                                                                      const Buffer& state, const Buffer& convergence,
                                                                      const Buffer& owner_offsets,
                                                                      const std::vector<backend::TurbidStateField>& fields) {
    std::vector<backend::TurbidStateAggregate> groups = backend::aggregate_turbid_state_vulkan(
        scene.context, shader_path_beside(scene.trace_shader, kStateKernelFile), state, convergence, owner_offsets,
        static_cast<uint32_t>(pool.samples.size()), static_cast<uint32_t>(pool.owners.size()), fields,
        scene.turbid_state_pipeline.set_layout, scene.turbid_state_pipeline.layout,
        scene.turbid_state_pipeline.pipeline);
    // The reduction works on owner offsets alone, so the ids are filled in here; group o must
    // belong to owner o of the pool.
    for (size_t o = 0; o < groups.size(); ++o) {
        groups[o].instance_id = pool.owners[o].instance_id;
        groups[o].component_id = pool.owners[o].component_id;
    }
    return groups;
}

// Prepares a new state without touching the scene's state tables; the result takes effect only
// when commit_turbid_static_physiology swaps it in. An exception on the way therefore leaves the
// committed state as it was, though the workspace and the pipeline made here are kept.
VulkanSceneManager::StagedTurbidStaticPhysiology VulkanSceneManager::stage_turbid_static_physiology(
    const backend::TurbidDomainStorage::Resident& domain, const backend::OwnedTurbidStaticPhysiologyRequest& request,
    const turbid::TurbidStateToken& radiation_token) {
    require_optical_turbid_scene(*this,
                                 "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    backend::validate_turbid_static_physiology_request(request, domain.descriptor());
    if (radiation_token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation))
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    // A state of another domain would feed its values to this domain's samples.
    if (radiation_token.domain_id != domain.domain_id) turbid::throw_stale_turbid_state_token();
    const backend::OwnedTurbidState& radiation = turbid_states.resolve(radiation_token, turbid_domains);
    // A token that resolves on the host is not enough: the kernel reads the radiation state from
    // its device Buffer, which has to be present too.
    const auto source = turbid_state_buffers.find(radiation_token.state_id);
    if (source == turbid_state_buffers.end() || !source->second.state || !source->second.convergence)
        throw std::runtime_error(
            "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    const TurbidDomainBuffers& owners_table = turbid_domain_buffers.at(domain.domain_id);
    if (!owners_table.owner_offsets)
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    // Created at first use and then kept by the scene. Every call overwrites the same Buffers, so
    // two stagings cannot use them at once.
    if (!turbid_physiology_workspace) turbid_physiology_workspace = std::make_unique<TurbidPhysiologyWorkspace>();
    TurbidPhysiologyWorkspace& ws = *turbid_physiology_workspace;
    const backend::TurbidSamplingDebugResult& pool = domain.sample_pool;
    const uint64_t n = pool.samples.size(), owners = request.owner_count;
    // Checked before the allocations, whose sizes grow with planes times samples.
    backend::require_native_index(uint64_t{backend::kTurbidStatePlaneCount} * n, "Vulkan Turbid state plane");

    StagedTurbidStaticPhysiology staged;
    // The new state is registered in a copy of the storage, so its token resolves there and not
    // yet in the scene.
    staged.storage = turbid_states;
    staged.token = staged.storage.build_device_static_physiology(domain, request.workflow_revision, radiation);
    // One 4-byte value per plane and sample; the convergence Buffer has one word per sample. For
    // 1000 samples that is 4000 bytes per plane and 4000 for convergence.
    staged.state = make_staged_buffer(context, backend::kTurbidStatePlaneCount * 4 * n, kStagedStateUsage);
    staged.convergence = make_staged_buffer(context, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const uint64_t state_bytes = staged.state->size;
    // New device memory has undefined content. Clearing it first makes any plane that the kernel
    // leaves unwritten read as zero.
    submit_turbid_pass(context, [&](VkCommandBuffer cmd) { vkCmdFillBuffer(cmd, staged.state->buffer, 0, state_bytes, 0); });

    std::vector<TurbidPhysiologyOwnerRecord> records;
    records.reserve(owners);
    for (uint64_t o = 0; o < owners; ++o) records.push_back(turbid_physiology_owner_record(request.owners[o]));
    fill_workspace(context, ws.owner_records, records.data(), records.size());
    fill_workspace(context, ws.co2, request.co2, owners);
    fill_workspace(context, ws.relative_humidity, request.relative_humidity, owners);

    if (turbid_physiology_assemble_pipeline.pipeline == VK_NULL_HANDLE)
        create_pipeline(pipeline_descriptions::turbid_physiology_assemble, turbid_physiology_assemble_pipeline);
    // The descriptor set belongs to this local pool, which has to outlive all the passes below.
    SingleSetPool set(context.device, pipeline_descriptions::turbid_physiology_assemble,
                      turbid_physiology_assemble_pipeline.set_layout);
    // Listed in binding order: the radiation state and the owner inputs first, then the two staged
    // outputs.
    write_descriptor_set(context.device, set.set, VK_NULL_HANDLE,
                         {source->second.state.get(), owners_table.owner_offsets.get(), ws.owner_records.get(),
                          ws.co2.get(), ws.relative_humidity.get(), staged.state.get(), staged.convergence.get()});
    // The iteration count and resume flag are set anew for each pass by
    // submit_static_physiology_passes.
    const TurbidPhysiologyPush push{static_cast<uint32_t>(n), static_cast<uint32_t>(owners), 0, request.tolerance, 0};
    const TurbidKernelBinding kernel{turbid_physiology_assemble_pipeline.pipeline,
                                     turbid_physiology_assemble_pipeline.layout, set.set};
    submit_static_physiology_passes(context, kernel, push, request.max_iterations, *staged.convergence);
    // Runs after the last pass, so the statistics describe the final iterates, including samples
    // that did not converge.
    staged.groups = reduce_staged_turbid_state(*this, pool, *staged.state, *staged.convergence,
                                               *owners_table.owner_offsets,
                                               {backend::TurbidStateField::an, backend::TurbidStateField::gs,
                                                backend::TurbidStateField::ci, backend::TurbidStateField::phi_f});
    // Refused here, before the caller has anything to commit.
    refuse_non_finite_turbid_groups(staged.groups);
    return staged;
}

}  // namespace qaro::vulkan
