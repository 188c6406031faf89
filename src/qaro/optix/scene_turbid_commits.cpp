// The OptiX scene's Turbid domain and state commits, the device views the CUDA
// launchers read and the two residency reports. Every commit works on copies:
// it prunes the dependent tables, creates device buffers only for entries whose
// revision changed, builds the complete next buffer table, passes its three
// table checkpoints and only then swaps tables in (moves that cannot fail) and
// releases what no longer belongs to a table. A throw before the swap releases
// what the commit created and leaves every table, id and count but the
// allocation and upload counts as it was.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "optix/periodic_images.hpp"
#include "optix/scene_manager.hpp"
#include "optix/turbid_commit_steps.hpp"
#include "turbid/turbid_buffer_tables.hpp"
#include "turbid/turbid_commit_faults.hpp"
#include "turbid/turbid_state_planes.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro {

using namespace optix;
using backend::OwnedTurbidState;
using backend::TurbidDomainStorage;
using backend::TurbidFieldStorage;
using backend::TurbidStateStorage;

namespace {

// The field copy pruned against (domains, states) and the buffer entries of the
// fields it kept.
struct PrunedFields {
    // A pruned copy; the scene's own field storage stays as it is until the swap.
    TurbidFieldStorage fields;
    std::map<uint64_t, TurbidFieldBuffers> buffers;
};

// The storage is copied first and pruned afterwards, so a later throw in the commit costs the
// scene nothing. The buffer entries are copies of addresses: fields that were dropped keep their
// device buffers in the scene's table until the commit swaps tables and releases them.
PrunedFields prune_fields(const TurbidFieldStorage& current, const std::map<uint64_t, TurbidFieldBuffers>& buffers,
                          const TurbidDomainStorage& domains, const TurbidStateStorage& states) {
    PrunedFields out{current, {}};
    backend::prune_incompatible_turbid_fields(out.fields, domains, states);
    out.buffers = backend::retained_buffer_entries(buffers, out.fields.fields);
    return out;
}

}  // namespace

// Lets a named step of a commit be made to fail. The calls have to stay ahead of the first table
// swap, since a throw after it would leave the tables partly replaced.
void SceneManager::fail_turbid_commit_if(const char* checkpoint) {
    backend::fire_armed_turbid_fault(armed_turbid_commit_failure, checkpoint, "Injected OptiX Turbid commit failure: ");
}

// Replaces the whole domain storage. The ids in domain_ids are the ones that get an entry in the
// next device buffer table; a domain whose revision is unchanged keeps its buffers, and states and
// fields that no longer fit the new domains go in the same step.
void SceneManager::commit_turbid_domains(TurbidDomainStorage&& next, const std::vector<unsigned long>& domain_ids) {
    TurbidStateStorage states = turbid_states;
    // States are pruned before fields, because the fields are then checked against both the next
    // domains and the states that survive them.
    states.retain_compatible(next);
    PrunedFields pruned = prune_fields(turbid_fields, turbid_field_buffers, next, states);
    std::map<uint64_t, TurbidStateBuffers> state_table =
        backend::retained_buffer_entries(turbid_state_buffers, states.states);
    fail_turbid_commit_if("derived_prune_stage");

    // Declared outside the try block so that the handler can reach the buffers made so far.
    std::map<uint64_t, TurbidDomainBuffers> created, table;
    try {
        TurbidCommitSteps steps(*this, turbid_domain_counters.allocation_count, turbid_domain_counters.upload_count);
        for (uint64_t id : domain_ids) {
            const TurbidDomainStorage::Resident& r = next.resident(id);
            const auto current = turbid_domain_buffers.find(id);
            // The revision decides whether buffers are reused: with revision 7 in the table and 7
            // in the next storage the domain is skipped; with 8 it gets new buffers, and the old
            // ones are released after the swap.
            if (current != turbid_domain_buffers.end() && current->second.resident_revision == r.resident_revision)
                continue;
            // The entry goes into the map before anything is allocated. Each address is then
            // recorded as soon as it exists, so if the second allocation or an upload throws, the
            // handler still finds the first buffer. A changed id listed twice ends here.
            if (!created.emplace(id, TurbidDomainBuffers{}).second)
                throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
            TurbidDomainBuffers& b = created[id];
            const auto& samples = r.sample_pool.samples;
            const auto& offsets = r.sample_pool.owner_offsets;
            // Owner offsets take 8 bytes each, so 11 offsets need 88 bytes.
            const size_t sample_bytes = samples.size() * sizeof(samples[0]), offset_bytes = offsets.size() * 8;
            b.samples = steps.allocate(sample_bytes, "persistent Turbid sample buffer alloc");
            b.owner_offsets = steps.allocate(offset_bytes, "persistent Turbid owner-offset buffer alloc");
            steps.upload(b.samples, samples.data(), sample_bytes, "persistent Turbid sample buffer upload");
            steps.upload(b.owner_offsets, offsets.data(), offset_bytes, "persistent Turbid owner-offset buffer upload");
            b.resident_revision = r.resident_revision;
        }
        // Exactly the listed ids; an unchanged domain listed twice keeps its one entry.
        uint64_t made = 0;
        table = backend::assembled_buffer_table(domain_ids, created, turbid_domain_buffers,
                                                turbid_domain_counters.generation_count, made,
                                                "Turbid buffer table lost an unchanged domain");
        // These checkpoints follow the last allocation, upload and table assembly, so a failure
        // here rolls back a commit that is otherwise complete.
        fail_turbid_commit_if("table_stage");
        fail_turbid_commit_if("table_replace");
        fail_turbid_commit_if("removal");
    } catch (...) {
        // Only new buffers are released. The assembled table also holds addresses shared with the
        // live table, and freeing those would break domains that are still resident.
        for (auto& [id, b] : created) release_turbid_domain_buffers(api(), b, turbid_domain_counters.free_count);
        throw;
    }

    // Compared here because the move below overwrites the old relations.
    const bool relations_changed = turbid_domains.relations.relation_digest != next.relations.relation_digest;
    std::swap(turbid_domain_buffers, table);  // `table` now holds the previous entries
    turbid_domains = std::move(next);
    turbid_states = std::move(states);
    turbid_fields = std::move(pruned.fields);
    std::swap(turbid_state_buffers, state_table);
    std::swap(turbid_field_buffers, pruned.buffers);
    // After the swap this map holds the previous field entries. Kept entries are plain copies, so
    // a missing id is enough to tell that the buffers have no owner left.
    for (auto& [id, b] : pruned.buffers)
        if (turbid_field_buffers.count(id) == 0) release_turbid_field_buffers(api(), b, turbid_field_counters.free_count);
    for (auto& [id, b] : state_table)
        if (turbid_state_buffers.count(id) == 0) release_turbid_state_buffers(api(), b, turbid_state_counters.free_count);
    // Advanced only after the swap, by the number of entries created; reused entries do not count.
    turbid_domain_counters.generation_count += created.size();
    turbid_domain_counters.commit_count += 1;
    // Here the id alone is not enough, because a changed domain keeps its id but gets new buffers.
    // The addresses are compared, and an old entry is released when its id is gone or either
    // address differs.
    for (auto& [id, b] : table) {
        const auto kept = turbid_domain_buffers.find(id);
        if (kept != turbid_domain_buffers.end() && kept->second.samples == b.samples &&
            kept->second.owner_offsets == b.owner_offsets)
            continue;
        release_turbid_domain_buffers(api(), b, turbid_domain_counters.free_count);
    }
    // Shifted relation parts stand in for periodic images: the images follow the
    // relations. A failed rebuild leaves the scene unbuilt, as a failed build does.
    if (relations_changed && built && ias_handle != 0 && scene_repeats(*this)) {
        // The new tables are already installed at this point, so an exception from the rebuild
        // reaches the caller with the domain commit in place and built still false.
        built = false;
        build_ias();
        built = true;
    }
}

// Replaces the whole state storage. Unlike the domain commit it takes no id list: every state in
// next gets an entry, and a state missing from next loses its buffers. The domain tables are only
// read.
void SceneManager::commit_turbid_states(TurbidStateStorage&& next) {
    PrunedFields pruned = prune_fields(turbid_fields, turbid_field_buffers, turbid_domains, next);
    fail_turbid_commit_if("derived_prune_stage");

    // Sorted ids give buffer creation a fixed order.
    const std::vector<uint64_t> ids = backend::sorted_turbid_table_ids(next.states);
    std::map<uint64_t, TurbidStateBuffers> created, table;
    try {
        TurbidCommitSteps steps(*this, turbid_state_counters.allocation_count, turbid_state_counters.upload_count);
        for (uint64_t id : ids) {
            // Checked inside the try block, so that a state rejected late in the loop still
            // releases the buffers made for earlier ones.
            const OwnedTurbidState& state = checked_turbid_state(next, next.states.at(id).token, turbid_domains);
            const turbid::TurbidStateToken& token = state.token;
            const auto current = turbid_state_buffers.find(token.state_id);
            if (current != turbid_state_buffers.end() && current->second.resident_revision == token.state_revision)
                continue;
            // Tested after the revision check on purpose: a device-resident state with an
            // unchanged revision is carried over with its buffers, while a changed one cannot be
            // rebuilt from host data.
            if (state.device_resident != 0)
                throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
            const backend::PackedTurbidState packed = backend::pack_turbid_state(state);
            if (!created.emplace(token.state_id, TurbidStateBuffers{}).second)
                throw std::invalid_argument("duplicate TurbidState in atomic commit");
            // Only the state and convergence addresses are filled in below. Spectra of an entry
            // being replaced are not carried over, so they are released together with that entry.
            TurbidStateBuffers& b = created[token.state_id];
            const size_t plane_bytes = packed.planes.size() * 4, word_bytes = packed.convergence.size() * 4;
            b.state = steps.allocate(plane_bytes, "persistent Turbid state SoA alloc");
            b.convergence = steps.allocate(word_bytes, "persistent Turbid convergence alloc");
            steps.upload(b.state, packed.planes.data(), plane_bytes, "persistent Turbid state SoA upload");
            steps.upload(b.convergence, packed.convergence.data(), word_bytes, "persistent Turbid convergence upload");
            b.resident_revision = token.state_revision;
            b.domain_id = state.domain_id;
        }
        uint64_t made = 0;
        table = backend::assembled_buffer_table(ids, created, turbid_state_buffers,
                                                turbid_state_counters.generation_count, made,
                                                "TurbidState buffer table lost an unchanged state");
        fail_turbid_commit_if("state_table_stage");
        fail_turbid_commit_if("state_table_replace");
        fail_turbid_commit_if("state_removal");
    } catch (...) {
        // As in the domain commit, reused entries in the assembled table are left alone.
        for (auto& [id, b] : created) release_turbid_state_buffers(api(), b, turbid_state_counters.free_count);
        throw;
    }

    std::swap(turbid_state_buffers, table);
    turbid_states = std::move(next);
    turbid_fields = std::move(pruned.fields);
    std::swap(turbid_field_buffers, pruned.buffers);
    for (auto& [id, b] : pruned.buffers)
        if (turbid_field_buffers.count(id) == 0) release_turbid_field_buffers(api(), b, turbid_field_counters.free_count);
    turbid_state_counters.generation_count += created.size();
    turbid_state_counters.commit_count += 1;
    // An entry is either copied whole or rebuilt with new state and convergence buffers, so these
    // two addresses show whether the previous entry is still in use.
    for (auto& [id, b] : table) {
        const auto kept = turbid_state_buffers.find(id);
        if (kept != turbid_state_buffers.end() && kept->second.state == b.state &&
            kept->second.convergence == b.convergence)
            continue;
        release_turbid_state_buffers(api(), b, turbid_state_counters.free_count);
    }
}

namespace {

// What a device commit installs for the staged token's id.
struct DeviceStateEntry {
    // Addresses of buffers that the staging has already filled; the revision, generation and
    // domain id are added when the entry is put into the table.
    TurbidStateBuffers buffers;
    bool keep_spectra = false;  // static physiology keeps the entry's radiation spectra
};

}  // namespace

// Shared tail of the two device commits: the staged table becomes the scene's
// with one new entry for the token's state; every other entry is carried over.
static void commit_device_state(SceneManager& scene, TurbidStateStorage&& staged, const turbid::TurbidStateToken& token,
                                DeviceStateEntry adopted, const char* lost_message, bool release_by_address) {
    // No handler is needed here, because this function allocates no device buffers. If it throws
    // before the swap, the new buffers stay with the staged object and the scene's tables are
    // unchanged.
    PrunedFields pruned = prune_fields(scene.turbid_fields, scene.turbid_field_buffers, scene.turbid_domains, staged);
    scene.fail_turbid_commit_if("derived_prune_stage");
    std::map<uint64_t, TurbidStateBuffers> table;
    for (uint64_t id : backend::sorted_turbid_table_ids(staged.states)) {
        const auto current = scene.turbid_state_buffers.find(id);
        if (id == token.state_id) {
            TurbidStateBuffers entry = adopted.buffers;
            // The new entry takes over the addresses of the old spectra. Until the release loop
            // has run, the old and new entries name the same two buffers, which is why this path
            // must release by address.
            if (adopted.keep_spectra && current != scene.turbid_state_buffers.end()) {
                entry.direct_spectrum = current->second.direct_spectrum;
                entry.diffuse_spectrum = current->second.diffuse_spectrum;
                entry.band_count = current->second.band_count;
            }
            entry.resident_revision = token.state_revision;
            // The callers add 1 to the generation count only after this function returns, so the
            // two agree: with a count of 5 the entry gets 6, and the count then becomes 6.
            entry.buffer_generation_id = scene.turbid_state_counters.generation_count + 1;
            entry.domain_id = token.domain_id;
            table.emplace(id, entry);
        } else if (current != scene.turbid_state_buffers.end()) {
            table.emplace(id, current->second);
        } else {
            // A state other than the token's must already have buffers, since a device commit
            // brings buffers for one state only.
            throw std::logic_error(lost_message);
        }
    }
    scene.fail_turbid_commit_if("state_table_stage");
    scene.fail_turbid_commit_if("state_table_replace");
    scene.fail_turbid_commit_if("state_removal");

    const DeviceApi& api = scene.context().api();
    backend::TurbidStateResidencyCounters& counters = scene.turbid_state_counters;
    std::swap(scene.turbid_state_buffers, table);
    scene.turbid_states = std::move(staged);
    scene.turbid_fields = std::move(pruned.fields);
    std::swap(scene.turbid_field_buffers, pruned.buffers);
    for (auto& [id, b] : pruned.buffers)
        if (scene.turbid_field_buffers.count(id) == 0)
            release_turbid_field_buffers(api, b, scene.turbid_field_counters.free_count);
    for (auto& [id, b] : table) {
        const auto kept = scene.turbid_state_buffers.find(id);
        if (kept == scene.turbid_state_buffers.end()) {
            release_turbid_state_buffers(api, b, counters.free_count);
        } else if (release_by_address) {
            const TurbidStateBuffers& k = kept->second;
            if (b.state != k.state) release_turbid_address(api, b.state, counters.free_count);
            if (b.convergence != k.convergence) release_turbid_address(api, b.convergence, counters.free_count);
            if (b.direct_spectrum != k.direct_spectrum)
                release_turbid_address(api, b.direct_spectrum, counters.free_count);
            if (b.diffuse_spectrum != k.diffuse_spectrum)
                release_turbid_address(api, b.diffuse_spectrum, counters.free_count);
        } else if (kept->second.state != b.state) {
            release_turbid_state_buffers(api, b, counters.free_count);
        }
    }
}

void SceneManager::commit_device_turbid_static_physiology_state(TurbidStateStorage&& staged,
                                                                const turbid::TurbidStateToken& token,
                                                                unsigned long long state_buffer,
                                                                unsigned long long convergence_buffer) {
    // The checks read the staged storage, so they have to come before it is moved into the shared
    // commit step.
    const OwnedTurbidState& state = staged.resolve(token, turbid_domains);
    const bool stage_ok = state.token.stage == static_cast<uint8_t>(turbid::TurbidWorkflowStage::static_physiology) ||
                          state.token.stage == static_cast<uint8_t>(turbid::TurbidWorkflowStage::energy_balance);
    if (state.device_resident == 0 || !stage_ok || state_buffer == 0 || convergence_buffer == 0)
        throw std::invalid_argument("invalid staged device physiology/energy-balance state");
    DeviceStateEntry adopted;
    adopted.buffers.state = state_buffer;
    adopted.buffers.convergence = convergence_buffer;
    adopted.keep_spectra = true;
    commit_device_state(*this, std::move(staged), token, adopted, "device static-physiology transaction lost retained state",
                        /*release_by_address=*/true);
    // The staging made two buffers, state and convergence; they are counted only once the scene
    // has adopted them.
    turbid_state_counters.allocation_count += 2;
    turbid_state_counters.generation_count += 1;
    turbid_state_counters.commit_count += 1;
    turbid_state_counters.device_reduction_count += 1;
}

void SceneManager::commit_device_turbid_radiation_state(TurbidStateStorage&& staged,
                                                        const turbid::TurbidStateToken& token,
                                                        unsigned long long state_buffer,
                                                        unsigned long long convergence_buffer,
                                                        unsigned long long direct_spectrum_buffer,
                                                        unsigned long long diffuse_spectrum_buffer,
                                                        unsigned int band_count) {
    const OwnedTurbidState& state = staged.resolve(token, turbid_domains);
    if (state.device_resident == 0 || state.token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation) ||
        state_buffer == 0 || convergence_buffer == 0 || direct_spectrum_buffer == 0 || diffuse_spectrum_buffer == 0 ||
        band_count == 0)
        throw std::invalid_argument("invalid staged OptiX device radiation state");
    DeviceStateEntry adopted;
    // Positional initialisation: state, convergence, direct spectrum, diffuse spectrum, band
    // count. Reordering the members of TurbidStateBuffers would mix up these addresses without a
    // compile error.
    adopted.buffers = {state_buffer, convergence_buffer, direct_spectrum_buffer, diffuse_spectrum_buffer, band_count};
    commit_device_state(*this, std::move(staged), token, adopted, "device radiation transaction lost retained state",
                        /*release_by_address=*/false);
    // State, convergence and the two spectra make four buffers.
    turbid_state_counters.allocation_count += 4;
    turbid_state_counters.generation_count += 1;
    turbid_state_counters.commit_count += 1;
    turbid_state_counters.device_reduction_count += 1;
}

// Takes the addresses from the device table and the sample and owner counts from host storage. The
// view owns nothing, so it must not be used after a commit that replaces or removes this domain.
TurbidDomainDeviceView SceneManager::turbid_domain_device_view(unsigned long domain_id) const {
    const TurbidDomainStorage::Resident& r = turbid_domains.resident(domain_id);
    const auto b = turbid_domain_buffers.find(domain_id);
    if (b == turbid_domain_buffers.end() || b->second.samples == 0 || b->second.owner_offsets == 0)
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    return {b->second.samples, b->second.owner_offsets, static_cast<uint32_t>(r.sample_pool.samples.size()),
            static_cast<uint32_t>(r.sample_pool.owners.size())};
}

TurbidStateDeviceView SceneManager::turbid_state_device_view(const turbid::TurbidStateToken& token) const {
    // Called for its check alone. The lookup below goes by state id only, so a token of an older
    // revision would otherwise get the buffers of a newer one.
    checked_turbid_state(turbid_states, token, turbid_domains);
    const auto b = turbid_state_buffers.find(token.state_id);
    if (b == turbid_state_buffers.end())
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    const TurbidStateBuffers& e = b->second;
    // The spectrum addresses and band count come straight from the entry, so a state that never
    // had radiation buffers reports none; readers should check the band count first.
    return {e.state, e.convergence, e.direct_spectrum, e.diffuse_spectrum, e.band_count};
}

backend::TurbidResidencyDiagnostics SceneManager::turbid_residency_diagnostics() const {
    backend::TurbidResidencyDiagnostics out;
    out.counters = turbid_domain_counters;
    for (const auto& [id, b] : turbid_domain_buffers) out.domains.push_back({id, b.resident_revision, b.buffer_generation_id});
    return out;  // the table is ordered by id
}

// Reports the device table rather than the host storage, so each row describes buffers that the
// scene currently holds.
backend::TurbidStateResidencyDiagnostics SceneManager::turbid_state_residency_diagnostics() const {
    backend::TurbidStateResidencyDiagnostics out;
    out.counters = turbid_state_counters;
    for (const auto& [id, b] : turbid_state_buffers)
        out.states.push_back({id, b.domain_id, b.resident_revision, b.buffer_generation_id});
    return out;
}

}  // namespace qaro
