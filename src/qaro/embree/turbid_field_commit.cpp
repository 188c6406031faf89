/*
 * Swaps the scene's field table for a staged one and reports what is resident. The commit does its
 * checking while the scene is still untouched: it counts new and revised fields, resolves the ones
 * already resident, then passes three named fault checkpoints. A throw up to that point leaves the
 * table and counters as they were, and only afterwards are both maps moved in and the counters
 * raised. The report resolves each field again before listing it.
 */
#include "embree/turbid_field_commit.hpp"

#include <algorithm>
#include <vector>

namespace qaro::embree {

namespace {

using backend::OwnedTurbidField;
using backend::TurbidFieldStorage;

// Sorting makes the first failure and the report's row order independent of how the map iterates.
std::vector<uint64_t> sorted_field_ids(const TurbidFieldStorage& storage) {
    std::vector<uint64_t> ids;
    ids.reserve(storage.fields.size());
    for (const auto& entry : storage.fields) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Fields of the staged table whose revision differs from the resident one; every
// field already resident must still resolve on both sides.
uint64_t changed_fields(const EmbreeSceneManager& scene, const TurbidFieldStorage& staged) {
    uint64_t changed = 0;
    for (uint64_t id : sorted_field_ids(staged)) {
        const auto resident = scene.turbid_fields.fields.find(id);
        if (resident == scene.turbid_fields.fields.end()) {
            // A field new to the table counts as changed and is not resolved here.
            ++changed;
            continue;
        }
        scene.turbid_fields.resolve(resident->second.token, scene.turbid_domains, scene.turbid_states);
        const backend::TurbidFieldToken& next = staged.fields.at(id).token;
        if (next.field_id == 0 || next.domain_id == 0 || next.field_revision == 0)
            backend::throw_stale_turbid_field_token();
        staged.resolve(next, scene.turbid_domains, scene.turbid_states);
        if (next.field_revision != resident->second.token.field_revision) ++changed;
    }
    return changed;
}

}  // namespace

void commit_embree_turbid_fields(EmbreeSceneManager& scene, TurbidFieldStorage&& staged) {
    const uint64_t changed = changed_fields(scene, staged);
    for (const char* checkpoint : {"field_table_stage", "field_table_replace", "field_removal"})
        scene.fail_turbid_commit_if(checkpoint);
    scene.turbid_fields.fields = std::move(staged.fields);
    scene.turbid_fields.by_domain = std::move(staged.by_domain);
    // A moved-from map is valid but not necessarily empty, so clearing leaves the caller a
    // definite state.
    staged.fields.clear();
    staged.by_domain.clear();
    // Two new fields plus one going from revision 4 to 5 add 3; a dropped field adds nothing.
    scene.turbid_field_counters.generation_count += changed;
    scene.turbid_field_counters.commit_count += 1;
}

backend::TurbidFieldResidencyDiagnostics embree_turbid_field_residency(const EmbreeSceneManager& scene) {
    backend::TurbidFieldResidencyDiagnostics record;
    record.counters = scene.turbid_field_counters;
    for (uint64_t id : sorted_field_ids(scene.turbid_fields)) {
        const OwnedTurbidField& field = scene.turbid_fields.fields.at(id);
        scene.turbid_fields.resolve(field.token, scene.turbid_domains, scene.turbid_states);
        record.fields.push_back({id, field.token.domain_id, field.token.field_revision, field.token.field_revision});
    }
    return record;
}

}  // namespace qaro::embree
