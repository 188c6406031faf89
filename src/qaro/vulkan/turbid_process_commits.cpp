// Atomic commits of staged Vulkan Turbid process states. A commit resolves the
// staged token, prunes the fields against the staged state table, builds the
// next state buffer table (the staged buffers for the new state, shared copies
// for every other state), passes the table checkpoints and only then swaps the
// tables in with operations that cannot throw. A commit moves no device data.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "turbid/turbid_buffer_tables.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

using turbid::TurbidWorkflowStage;

constexpr uint8_t stage_code(TurbidWorkflowStage s) { return static_cast<uint8_t>(s); }


// What differs between the radiation commit and the static-physiology (and
// energy-balance) commit.
struct StagedStateCommit {
    backend::TurbidStateStorage& storage;
    const turbid::TurbidStateToken& token;
    TurbidStateBuffers entry;  // the staged buffers; spectra filled by the caller's rule
    uint64_t allocations;      // buffers the stager made
    const char* lost;          // logic_error of a missing retained entry
    bool spectra_replaced;     // whether a replaced entry's spectra go too
};

// The common steps of both commits (the table checkpoints and the swap).
void commit_staged_turbid_state(VulkanSceneManager& scene, StagedStateCommit&& c) {
    backend::TurbidFieldStorage fields = scene.turbid_fields;
    backend::prune_incompatible_turbid_fields(fields, scene.turbid_domains, c.storage);
    TurbidFieldBufferTable field_buffers = backend::retained_buffer_entries(scene.turbid_field_buffers, fields.fields);
    scene.fail_turbid_commit_if("derived_prune_stage");

    TurbidStateBufferTable next;
    const std::vector<uint64_t> ids = backend::sorted_turbid_state_ids(c.storage);
    next.reserve(ids.size());
    for (const uint64_t id : ids) {
        if (id == c.token.state_id) {
            TurbidStateBuffers entry = c.entry;
            entry.state_revision = c.token.state_revision;
            entry.buffer_generation_id = scene.turbid_state_counters.generation_count + 1;
            entry.domain_id = c.token.domain_id;
            next.emplace(id, std::move(entry));
            continue;
        }
        const auto held = scene.turbid_state_buffers.find(id);
        if (held == scene.turbid_state_buffers.end()) throw std::logic_error(c.lost);
        next.emplace(id, held->second);
    }
    scene.fail_turbid_commit_if("state_table_stage");
    scene.fail_turbid_commit_if("state_table_replace");
    scene.fail_turbid_commit_if("state_removal");

    // Swap: nothing below throws.
    scene.turbid_state_buffers.swap(next);
    scene.turbid_states.states.swap(c.storage.states);
    scene.turbid_states.by_domain.swap(c.storage.by_domain);
    scene.turbid_fields = std::move(fields);
    scene.turbid_field_buffers.swap(field_buffers);

    // The locals now hold the replaced tables.
    scene.turbid_field_counters.free_count +=
        backend::released_buffer_count(field_buffers, scene.turbid_field_buffers);
    for (const auto& [id, former] : next) {
        const auto now = scene.turbid_state_buffers.find(id);
        if (now != scene.turbid_state_buffers.end() && now->second.state == former.state) continue;
        const bool whole = now == scene.turbid_state_buffers.end() || c.spectra_replaced;
        scene.turbid_state_counters.free_count +=
            whole ? former.buffer_count() : (former.state ? 1 : 0) + (former.convergence ? 1 : 0);
    }
    scene.turbid_state_counters.allocation_count += c.allocations;
    scene.turbid_state_counters.generation_count += 1;
    scene.turbid_state_counters.commit_count += 1;
    scene.turbid_state_counters.device_reduction_count += 1;
}

}  // namespace

void VulkanSceneManager::commit_turbid_radiation_field(StagedTurbidRadiation&& staged) {
    const backend::OwnedTurbidState& state = staged.storage.resolve(staged.token, turbid_domains);
    if (state.device_resident == 0 || state.token.stage != stage_code(TurbidWorkflowStage::radiation) ||
        !staged.state || !staged.convergence || !staged.direct_spectrum || !staged.diffuse_spectrum ||
        staged.spectral_band_count == 0)
        throw std::invalid_argument("invalid staged Vulkan device radiation state");
    TurbidStateBuffers entry;
    entry.state = staged.state;
    entry.convergence = staged.convergence;
    entry.direct_spectrum = staged.direct_spectrum;
    entry.diffuse_spectrum = staged.diffuse_spectrum;
    entry.spectral_band_count = staged.spectral_band_count;
    commit_staged_turbid_state(*this, {staged.storage, staged.token, std::move(entry), 4,
                                       "Vulkan device radiation transaction lost retained state", true});
}

void VulkanSceneManager::commit_turbid_static_physiology(StagedTurbidStaticPhysiology&& staged) {
    const backend::OwnedTurbidState& state = staged.storage.resolve(staged.token, turbid_domains);
    const bool stage = state.token.stage == stage_code(TurbidWorkflowStage::static_physiology) ||
                       state.token.stage == stage_code(TurbidWorkflowStage::energy_balance);
    if (state.device_resident == 0 || !stage || !staged.state || !staged.convergence)
        throw std::invalid_argument("invalid staged Vulkan device physiology/energy-balance state");
    TurbidStateBuffers entry;
    entry.state = staged.state;
    entry.convergence = staged.convergence;
    // The state keeps the spectra of the radiation state it derives from.
    const auto current = turbid_state_buffers.find(staged.token.state_id);
    if (current != turbid_state_buffers.end()) {
        entry.direct_spectrum = current->second.direct_spectrum;
        entry.diffuse_spectrum = current->second.diffuse_spectrum;
        entry.spectral_band_count = current->second.spectral_band_count;
    }
    commit_staged_turbid_state(*this, {staged.storage, staged.token, std::move(entry), 2,
                                       "Vulkan device static-physiology transaction lost retained state", false});
}

void VulkanSceneManager::commit_turbid_energy_balance(StagedTurbidEnergyBalance&& staged) {
    StagedTurbidStaticPhysiology moved;
    moved.storage = std::move(staged.storage);
    moved.token = staged.token;
    moved.groups = std::move(staged.groups);
    moved.state = std::move(staged.state);
    moved.convergence = std::move(staged.convergence);
    commit_turbid_static_physiology(std::move(moved));
}

}  // namespace qaro::vulkan
