// Atomic commits of the Vulkan scene's Turbid domain and state tables. Each
// commit works on copies: it prunes the dependent tables, creates and uploads
// Buffers only for entries whose revision changed (each Buffer behind a
// numbered checkpoint), passes the table checkpoints, and only then swaps the
// new tables in with operations that cannot throw. A failure before the swap
// leaves every table, generation id and commit count as it was; the allocation
// and upload counters keep the attempts and the free counter counts the
// Buffers the failed commit made.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "turbid/turbid_buffer_tables.hpp"
#include "turbid/turbid_commit_faults.hpp"
#include "turbid/turbid_state_planes.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {

namespace {

template <typename T>
uint64_t byte_size(const std::vector<T>& v) {
    return static_cast<uint64_t>(v.size()) * sizeof(T);
}

// Compares the shared pointers, not the contents, so an entry that was uploaded again counts as
// different even if its data is equal. One changed Buffer of the two is enough.
bool other_domain_buffers(const TurbidDomainBuffers& former, const TurbidDomainBuffers& now) {
    return former.samples != now.samples || former.owner_offsets != now.owner_offsets;
}

bool other_state_buffers(const TurbidStateBuffers& former, const TurbidStateBuffers& now) {
    return former.state != now.state || former.convergence != now.convergence;
}

}  // namespace

// The checkpoint comes before the Buffer is made and is numbered from one: with two allocations
// done, the third passes index 3. Both counts rise only after construction succeeds, so a Buffer
// that was never made is not later reported as freed.
std::shared_ptr<Buffer> TurbidBufferStager::allocate(uint64_t bytes) {
    scene_.fail_turbid_commit_if(backend::indexed_turbid_checkpoint("allocation", allocations_ + 1).c_str());
    auto buffer = std::make_shared<Buffer>(scene_.context, bytes, kTurbidResidentUsage, kHostVisibleCoherent,
                                           kDeviceLocalHostVisibleCoherent);
    ++allocations_;
    allocation_count_ += 1;
    return buffer;
}

// Follows the same pattern as allocate, with its own numbering: the checkpoint comes first, and
// the counts rise only after the upload returns.
void TurbidBufferStager::upload(Buffer& buffer, const void* data, uint64_t bytes) {
    scene_.fail_turbid_commit_if(backend::indexed_turbid_checkpoint("upload", uploads_ + 1).c_str());
    buffer.upload(data, bytes, 0);
    ++uploads_;
    upload_count_ += 1;
}

// Both commits and the stager pass their checkpoints through here, so one armed failure on the
// scene can hit any of these stages.
void VulkanSceneManager::fail_turbid_commit_if(const char* checkpoint) {
    backend::fire_armed_turbid_fault(armed_turbid_commit_failure, checkpoint,
                                     "Injected Vulkan Turbid commit failure: ");
}

// Replaces the whole domain table: ids lists the domains that next is to have resident, and a
// domain not listed loses its Buffers. States and fields that no longer fit the new domains go in
// the same commit.
void VulkanSceneManager::commit_turbid_domains(backend::TurbidDomainStorage&& next, const std::vector<uint64_t>& ids) {
    // Dependent tables pruned against the new domains, their Buffers shared.
    backend::TurbidStateStorage states = turbid_states;
    // States are pruned before fields, because the fields are then checked against both the new
    // domains and the states that remain. The reverse order could keep a field whose state is
    // about to go.
    states.retain_compatible(next);
    backend::TurbidFieldStorage fields = turbid_fields;
    backend::prune_incompatible_turbid_fields(fields, next, states);
    TurbidStateBufferTable state_buffers = backend::retained_buffer_entries(turbid_state_buffers, states.states);
    TurbidFieldBufferTable field_buffers = backend::retained_buffer_entries(turbid_field_buffers, fields.fields);
    fail_turbid_commit_if("derived_prune_stage");

    // Declared outside the try block so that the handler can still ask how many Buffers were made.
    // It gets the scene's own counters, which therefore keep the attempts of a failed commit.
    TurbidBufferStager stager(*this, turbid_domain_counters.allocation_count, turbid_domain_counters.upload_count);
    TurbidDomainBufferTable domain_buffers;
    uint64_t changed_count = 0;
    try {
        TurbidDomainBufferTable changed;
        changed.reserve(ids.size());
        for (const uint64_t id : ids) {
            const backend::TurbidDomainStorage::Resident& resident = next.resident(id);
            const auto current = turbid_domain_buffers.find(id);
            // An equal revision means the Buffers already hold this pool. The domain is left out
            // of changed, and assembled_buffer_table takes its entry from the present table.
            if (current != turbid_domain_buffers.end() &&
                current->second.resident_revision == resident.resident_revision)
                continue;
            // A domain listed twice would be uploaded twice: refused before any Buffer.
            if (changed.count(id) != 0) throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
            const backend::TurbidSamplingDebugResult& pool = resident.sample_pool;
            TurbidDomainBuffers entry;
            // Until the entry is moved into changed, this local owns its Buffers. If the second
            // allocation or an upload throws, unwinding releases them, and the stager has already
            // counted them.
            entry.samples = stager.allocate(byte_size(pool.samples));
            entry.owner_offsets = stager.allocate(byte_size(pool.owner_offsets));
            stager.upload(*entry.samples, pool.samples.data(), byte_size(pool.samples));
            stager.upload(*entry.owner_offsets, pool.owner_offsets.data(), byte_size(pool.owner_offsets));
            // The next commit compares against this revision to decide whether the domain needs an
            // upload.
            entry.resident_revision = resident.resident_revision;
            changed.emplace(id, std::move(entry));
        }
        // Exactly the listed ids; an unchanged domain listed twice keeps its one entry.
        domain_buffers = backend::assembled_buffer_table(ids, changed, turbid_domain_buffers,
                                                         turbid_domain_counters.generation_count, changed_count,
                                                         "Turbid buffer table lost an unchanged domain");
        // The new table is complete here but still local, so a failure at one of these three
        // checkpoints discards it and the live table stays in use.
        fail_turbid_commit_if("table_stage");
        fail_turbid_commit_if("table_replace");
        fail_turbid_commit_if("removal");
    } catch (...) {
        // Only the count is kept here; the Buffers themselves go when the local tables are
        // destroyed. Entries carried over from the live table are shared and survive.
        turbid_domain_counters.free_count += stager.created();
        throw;
    }

    // Swap: nothing below throws, but for the periodic images' top level.
    const bool relations_changed = turbid_domains.relations.relation_digest != next.relations.relation_digest;
    // relations_changed has to be computed before these lines, since the move overwrites the old
    // digest.
    turbid_domain_buffers.swap(domain_buffers);
    turbid_domains = std::move(next);
    turbid_states = std::move(states);
    turbid_fields = std::move(fields);
    turbid_state_buffers.swap(state_buffers);
    turbid_field_buffers.swap(field_buffers);

    // The locals now hold the replaced tables.
    turbid_field_counters.free_count += backend::released_buffer_count(field_buffers, turbid_field_buffers);
    // Fields and states need no comparison of Buffers: pruning only drops entries, and those that
    // stay share their Buffers with the former table.
    turbid_state_counters.free_count += backend::released_buffer_count(state_buffers, turbid_state_buffers);
    // Advanced only after the swap, so a failed commit uses up no generation ids: from 5, two
    // changed domains lead to 7, while a failure leaves 5 for the next attempt.
    turbid_domain_counters.generation_count += changed_count;
    turbid_domain_counters.commit_count += 1;
    // Shifted relation parts stand in for periodic images: the images follow the
    // relations. A failed rebuild leaves the scene unbuilt, as a failed build does.
    if (relations_changed && built && repetitive_count > 0) {
        built = false;
        // Has to follow the swap, because it takes no arguments and works from the scene's own
        // members, which now hold the new relations.
        build_instance_structure();
        built = true;
    }
    turbid_domain_counters.free_count +=
        backend::released_buffer_count(domain_buffers, turbid_domain_buffers, other_domain_buffers);
}

// Replaces the state table while the domains stay as they are. Fields are checked against the
// present domains and the incoming states, and those that no longer fit are dropped together with
// their Buffers.
void VulkanSceneManager::commit_turbid_states(backend::TurbidStateStorage&& next) {
    backend::TurbidFieldStorage fields = turbid_fields;
    backend::prune_incompatible_turbid_fields(fields, turbid_domains, next);
    TurbidFieldBufferTable field_buffers = backend::retained_buffer_entries(turbid_field_buffers, fields.fields);
    fail_turbid_commit_if("derived_prune_stage");

    TurbidBufferStager stager(*this, turbid_state_counters.allocation_count, turbid_state_counters.upload_count);
    uint64_t changed_count = 0;
    TurbidStateBufferTable state_buffers;
    try {
        // Sorting fixes the order of the work, so a numbered allocation or upload checkpoint falls
        // on the same state each time the same table is committed.
        const std::vector<uint64_t> ids = backend::sorted_turbid_table_ids(next.states);
        TurbidStateBufferTable changed;
        changed.reserve(ids.size());
        for (const uint64_t id : ids) {
            // Resolved against the live domains, which this commit does not change.
            const backend::OwnedTurbidState& state = next.resolve(next.states.at(id).token, turbid_domains);
            const uint64_t revision = state.token.state_revision;
            const auto current = turbid_state_buffers.find(id);
            // Tested before device residency on purpose: a state that lives on the device passes
            // as long as its revision matches its entry, since nothing has to be packed. Only one
            // that would need an upload is refused below.
            if (current != turbid_state_buffers.end() && current->second.state_revision == revision) continue;
            if (state.device_resident != 0)
                throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
            // The packed planes are host memory that lasts for this iteration only; both uploads
            // take place before it ends.
            const backend::PackedTurbidState packed = backend::pack_turbid_state(state);
            TurbidStateBuffers entry;
            entry.state = stager.allocate(byte_size(packed.planes));
            entry.convergence = stager.allocate(byte_size(packed.convergence));
            stager.upload(*entry.state, packed.planes.data(), byte_size(packed.planes));
            stager.upload(*entry.convergence, packed.convergence.data(), byte_size(packed.convergence));
            entry.state_revision = revision;
            // Kept with the Buffers so that the residency diagnostics can report the domain
            // without a lookup in the state table.
            entry.domain_id = state.domain_id;
            changed.emplace(id, std::move(entry));
        }
        state_buffers =
            backend::assembled_buffer_table(ids, changed, turbid_state_buffers, turbid_state_counters.generation_count,
                                            changed_count, "TurbidState buffer table lost an unchanged state");
        fail_turbid_commit_if("state_table_stage");
        fail_turbid_commit_if("state_table_replace");
        fail_turbid_commit_if("state_removal");
    } catch (...) {
        // Also reached when a later state is refused: the Buffers made for the states before it
        // are counted as freed, and the live table keeps its entries.
        turbid_state_counters.free_count += stager.created();
        throw;
    }

    // From here on the locals hold the former tables. They keep the replaced Buffers alive until
    // the method returns, which lets the counts below compare old and new.
    turbid_state_buffers.swap(state_buffers);
    turbid_states = std::move(next);
    turbid_fields = std::move(fields);
    turbid_field_buffers.swap(field_buffers);

    turbid_field_counters.free_count += backend::released_buffer_count(field_buffers, turbid_field_buffers);
    turbid_state_counters.generation_count += changed_count;
    turbid_state_counters.commit_count += 1;
    // The comparison is needed here because a state may keep its id and still get new Buffers.
    // Looking only for ids that vanished would miss the Buffers it had before.
    turbid_state_counters.free_count +=
        backend::released_buffer_count(state_buffers, turbid_state_buffers, other_state_buffers);
}

// Copies ids, revisions and generation ids into a snapshot that holds no Buffer, so keeping it
// does not extend a Buffer's life.
backend::TurbidResidencyDiagnostics VulkanSceneManager::turbid_residency_diagnostics() const {
    backend::TurbidResidencyDiagnostics out;
    out.domains.reserve(turbid_domain_buffers.size());
    for (const auto& [id, entry] : turbid_domain_buffers)
        out.domains.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    // The table has no order by id, so sorting makes two snapshots of the same state compare equal
    // entry by entry.
    std::sort(out.domains.begin(), out.domains.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    out.counters = turbid_domain_counters;
    return out;
}

// Reads the Buffer table rather than turbid_states, so it reports the revision that was last
// uploaded for each state.
backend::TurbidStateResidencyDiagnostics VulkanSceneManager::turbid_state_residency_diagnostics() const {
    backend::TurbidStateResidencyDiagnostics out;
    out.states.reserve(turbid_state_buffers.size());
    for (const auto& [id, entry] : turbid_state_buffers)
        out.states.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    std::sort(out.states.begin(), out.states.end(),
              [](const auto& a, const auto& b) { return a.state_id < b.state_id; });
    out.counters = turbid_state_counters;
    return out;
}

}  // namespace qaro::vulkan
