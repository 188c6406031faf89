// The OptiX scene's Turbid field commit. The topology stays the host's: every
// new or revised field gets a cell per host cell (in host order) and its
// owners' bounds uploaded, its bins computed on the device from the resident
// samples and state, an instance map and, for an observation field, front and
// back source buffers computed on the device. Unchanged fields (same revision)
// keep their buffers; nothing is written back into the host field.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checks.hpp"
#include "optix/scene_manager.hpp"
#include "optix/turbid_commit_steps.hpp"
#include "optix/turbid_launchers.hpp"
#include "turbid/turbid_buffer_tables.hpp"
#include "turbid/turbid_field_device_conversion.hpp"
#include "turbid/turbid_field_instance_map.hpp"
#include "turbid/turbid_state_validation.hpp"

namespace qaro {

using namespace optix;
using backend::OwnedTurbidField;
using backend::TurbidFieldStorage;

namespace {

// Shared by both budget checks in the commit. It is thrown inside the try block there, so the
// buffers already made for the commit are released before the caller sees the error.
[[noreturn]] void over_budget() {
    throw std::invalid_argument("OptiX Turbid observation field exceeds its hard resident memory budget");
}

}  // namespace

// Builds new buffers in a side table and exchanges the tables only after the last step that is
// expected to fail. Until the swap, the live buffer table and turbid_fields are only read, so a
// throw leaves the previous fields usable. Fields absent from next lose their buffers at the end.
void SceneManager::commit_turbid_fields(TurbidFieldStorage&& next) {
    const std::vector<uint64_t> ids = backend::sorted_turbid_table_ids(next.fields);
    const TurbidDevice device = turbid_device();
    const size_t instance_count = instances.size();
    // Both maps live outside the try: created must be reachable from the catch, and table receives
    // the outgoing entries that are released after the swap.
    std::map<uint64_t, TurbidFieldBuffers> created, table;
    try {
        TurbidCommitSteps steps(*this, turbid_field_counters.allocation_count, turbid_field_counters.upload_count);
        for (uint64_t id : ids) {
            const OwnedTurbidField& field = next.fields.at(id);
            // The token is checked against next, not the live fields, because next has not been
            // installed yet. It runs before the revision test, so an unchanged field is also
            // validated against the current states and domains.
            checked_turbid_field(next, field.token, turbid_states, turbid_domains);
            const auto current = turbid_field_buffers.find(id);
            // An equal revision means the resident buffers are reused. The id then stays out of
            // created, and its entry is picked up from the live table when the next table is put
            // together.
            if (current != turbid_field_buffers.end() && current->second.field_revision == field.token.field_revision)
                continue;
            // Assembly reads the domain and state from device memory, so both must have been made
            // resident before a field that refers to them is committed.
            const auto domain = turbid_domain_buffers.find(field.token.domain_id);
            const auto held = turbid_state_buffers.find(field.token.state_token.state_id);
            if (domain == turbid_domain_buffers.end() || held == turbid_state_buffers.end())
                throw std::runtime_error(
                    "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
            const backend::TurbidDomainStorage::Resident& resident = turbid_domains.resident(field.token.domain_id);
            const bool source = field.observation_kind != backend::TurbidObservationSourceKind::none;
            require_turbid_field_dispatchable(field.cells.size(), source ? field.observation_wavelengths.size() : 1,
                                              resident.sample_pool.samples.size());
            // The entry is made before the first allocation, so every handle stored through b is
            // already visible to the catch if a later step throws. References into a std::map stay
            // valid when further ids are inserted.
            if (!created.emplace(id, TurbidFieldBuffers{}).second)
                throw std::invalid_argument("duplicate TurbidField in atomic commit");
            TurbidFieldBuffers& b = created[id];

            // Converted one for one in host order, so a cell index such as an owner's cell offset
            // means the same cell on both sides.
            std::vector<backend::DeviceTurbidFieldCell> cells;
            cells.reserve(field.cells.size());
            for (const backend::TurbidFieldCell& c : field.cells) cells.push_back(backend::to_device_cell(c));
            std::vector<backend::DeviceTurbidFieldBounds> bounds;
            bounds.reserve(field.owner_bounds.size());
            for (const backend::TurbidFieldOwnerBounds& o : field.owner_bounds) bounds.push_back(backend::to_device_bounds(o));
            // sizeof does not evaluate its operand, so taking the size of element 0 is valid even
            // for an empty vector.
            const size_t cell_bytes = cells.size() * sizeof(cells[0]), bound_bytes = bounds.size() * sizeof(bounds[0]);
            b.cells = steps.allocate(cell_bytes, "persistent Turbid field cell allocation");
            b.bounds = steps.allocate(bound_bytes, "persistent Turbid field bounds allocation");
            // There is no upload for the bins: the device assembly below fills them,
            // kTurbidBinsPerCell for each cell.
            b.bins = steps.allocate(cells.size() * backend::kTurbidBinsPerCell * sizeof(backend::DeviceTurbidFieldBin),
                                    "persistent Turbid field bin allocation");
            steps.upload(b.cells, cells.data(), cell_bytes, "persistent Turbid field cell upload");
            steps.upload(b.bounds, bounds.data(), bound_bytes, "persistent Turbid field bounds upload");
            fail_turbid_commit_if("field_assembly");
            const uint32_t sample_count = static_cast<uint32_t>(resident.sample_pool.samples.size());
            const uint32_t owner_count = static_cast<uint32_t>(field.owners.size());
            const uint32_t cell_count = static_cast<uint32_t>(cells.size());
            backend::assemble_turbid_field_optix(device, domain->second.samples, held->second.state,
                                                 domain->second.owner_offsets, b.cells, b.bounds, b.bins, sample_count,
                                                 owner_count, cell_count, field.channels);

            const std::vector<uint32_t> map =
                backend::turbid_field_instance_map(field, turbid_domains.relations, instance_count);
            const uint64_t map_bytes = uint64_t{4} * instance_count;
            if (instance_count > 0) {
                // Written as a subtraction so the sum cannot wrap; the first test guarantees that
                // the subtraction cannot either. With a budget of 100 bytes and 10 instances, the
                // map takes 40, so resident_bytes of 70 exceeds the remaining 60 and throws before
                // anything is allocated for the map.
                if (map_bytes > field.memory_budget || field.resident_bytes > field.memory_budget - map_bytes)
                    over_budget();
                b.instance_map = steps.allocate(map_bytes, "persistent Turbid field instance-map allocation");
                steps.upload(b.instance_map, map.data(), map_bytes, "persistent Turbid field instance-map upload");
            }
            if (field.observation_kind != backend::TurbidObservationSourceKind::none) {
                const uint64_t bands = field.observation_wavelengths.size();
                const uint64_t values = backend::checked_element_count({cells.size(), backend::kTurbidBinsPerCell, bands},
                                                              "OptiX Turbid observation field");
                // Each value needs 8 bytes, a 4-byte float in both the front and the back buffer.
                // The sum is 128 bits wide so it cannot wrap. For example, 2000 resident bytes, a
                // 40-byte map and 1000 values give 10040, which a budget of 10000 rejects before
                // either source buffer is allocated.
                const unsigned __int128 total = static_cast<unsigned __int128>(field.resident_bytes) + map_bytes +
                                                static_cast<unsigned __int128>(values) * 8u;
                if (total > field.memory_budget) over_budget();
                const size_t source_bytes = static_cast<size_t>(values) * 4;
                b.front_source = steps.allocate(source_bytes, "persistent Turbid front-source allocation");
                b.back_source = steps.allocate(source_bytes, "persistent Turbid back-source allocation");
                // Takes b.bins as well as the cells and bounds, so it has to follow the bin
                // assembly above.
                backend::assemble_turbid_observation_source_optix(
                    device, domain->second.samples, held->second.state, held->second.direct_spectrum,
                    held->second.diffuse_spectrum, domain->second.owner_offsets, b.cells, b.bounds, b.bins,
                    b.front_source, b.back_source, sample_count, owner_count, cell_count, field.observation_kind,
                    field.observation_wavelengths, field.emissivity, field.excitation_wavelengths,
                    field.sif_forward_matrix, field.sif_backward_matrix);
                b.band_count = static_cast<uint32_t>(bands);
            }
            b.owner_count = owner_count;
            b.cell_count = cell_count;
            b.instance_map_entries = static_cast<uint32_t>(instance_count);
            // Recorded once the buffers are complete; the next commit compares this value to
            // decide whether they can be kept.
            b.field_revision = field.token.field_revision;
            b.domain_id = field.token.domain_id;
            b.state_id = field.token.state_token.state_id;
            turbid_field_counters.device_assembly_count += 1;
        }
        uint64_t made = 0;
        // Combines the new entries with the unchanged ones for every id in next. The generation
        // counter itself is advanced only after the swap.
        table = backend::assembled_buffer_table(ids, created, turbid_field_buffers,
                                                turbid_field_counters.generation_count, made,
                                                "TurbidField buffer table lost an unchanged field");
        // All three named failure points sit before the swap, including those named for
        // replacement and removal, so a throw from any of them still leaves the live table as it
        // was.
        fail_turbid_commit_if("field_table_stage");
        fail_turbid_commit_if("field_table_replace");
        fail_turbid_commit_if("field_removal");
    } catch (...) {
        // Only buffers made by this commit are released. Those of unchanged fields still belong to
        // the live table, which has not been touched.
        for (auto& [id, b] : created) release_turbid_field_buffers(api(), b, turbid_field_counters.free_count);
        throw;
    }

    // From here table holds the previous entries. Host fields and device buffers are replaced
    // together so that a token resolved against one finds its match in the other.
    std::swap(turbid_field_buffers, table);
    turbid_fields = std::move(next);
    turbid_field_counters.generation_count += created.size();
    turbid_field_counters.commit_count += 1;
    // Releases what the new table no longer uses. If fields 1, 2 and 3 were resident and next
    // keeps 1, revises 2 and drops 3, then 1 is skipped and the old buffers of 2 and 3 are freed.
    for (auto& [id, b] : table) {
        const auto kept = turbid_field_buffers.find(id);
        if (kept != turbid_field_buffers.end()) {
            const TurbidFieldBuffers& k = kept->second;
            // Identical handles mean the new table still owns these buffers, so freeing them here
            // would leave it pointing at released memory.
            if (k.cells == b.cells && k.bounds == b.bounds && k.bins == b.bins && k.front_source == b.front_source &&
                k.back_source == b.back_source && k.instance_map == b.instance_map)
                continue;
        }
        release_turbid_field_buffers(api(), b, turbid_field_counters.free_count);
    }
}

}  // namespace qaro
