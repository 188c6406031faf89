/*
 * Replaces the scene's turbid domains and states in commits that either take effect or leave the
 * stored data as it was. Each commit prepares its diagnostics, change counts and pruned dependants
 * on copies, passes its failure checkpoints, and only then moves the results into the scene.
 * Fields depend on states and domains, and states on domains, so a change at one level prunes what
 * no longer fits below it. Two reporting functions list the outcome in id order.
 */
#include "embree/turbid_commits.hpp"
#include "embree/periodic_images.hpp"

#include "turbid/turbid_commit_faults.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace qaro::embree {

void EmbreeSceneManager::fail_turbid_commit_if(const char* checkpoint) {
    backend::fire_armed_turbid_fault(armed_turbid_commit_failure, checkpoint,
                                     "Injected Embree Turbid commit failure: ");
}

void EmbreeSceneManager::commit_turbid_domains(backend::TurbidDomainStorage&& next,
                                               const std::vector<uint64_t>& touched) {
    // Stage everything on copies; the scene changes only in the swap below.
    std::unordered_map<uint64_t, backend::TurbidResidentBufferDiagnostics> diagnostics;
    diagnostics.reserve(touched.size());
    uint64_t new_generations = 0;
    for (uint64_t id : touched) {
        if (diagnostics.count(id) != 0) continue;  // a batch may name one domain twice
        const auto key = next.key_by_domain_id.find(id);
        // Every touched id must exist in the incoming storage; a stale one throws here, before the
        // scene has changed.
        if (key == next.key_by_domain_id.end()) backend::throw_stale_turbid_domain_handle();
        const backend::TurbidDomainStorage::Resident& resident = next.residents.at(key->second);
        const auto current = turbid_domain_diagnostics.find(id);
        // An unchanged revision keeps its entry and thus its generation number, so only new or
        // changed domains count as new generations.
        if (current != turbid_domain_diagnostics.end() &&
            current->second.resident_revision == resident.resident_revision) {
            diagnostics[id] = current->second;
            continue;
        }
        ++new_generations;
        // With the counter at 10, two changed domains receive 11 and 12, and the counter moves to
        // 12 in the swap below. A commit that fails before then uses up no numbers.
        diagnostics[id] = {id, resident.resident_revision, turbid_domain_counters.generation_count + new_generations};
    }
    backend::TurbidStateStorage states = turbid_states;
    // States are pruned before fields because the fields are then checked against the states that
    // remain.
    states.retain_compatible(next);
    backend::TurbidFieldStorage fields = turbid_fields;
    backend::prune_incompatible_turbid_fields(fields, next, states);

    // These checkpoints stand after the staging and before the first assignment to the scene, so a
    // failure fired here leaves domains, states, fields and counters untouched.
    fail_turbid_commit_if("derived_prune_stage");
    fail_turbid_commit_if("table_stage");
    fail_turbid_commit_if("table_replace");
    fail_turbid_commit_if("removal");

    // Compared before the move below, which overwrites the old digest.
    const bool relations_changed = turbid_domains.relations.relation_digest != next.relations.relation_digest;
    turbid_domains = std::move(next);
    // The new map replaces the old one and holds only the ids in `touched`; a domain left out of
    // that list loses its entry.
    turbid_domain_diagnostics = std::move(diagnostics);
    turbid_states = std::move(states);
    turbid_fields = std::move(fields);
    turbid_domain_counters.generation_count += new_generations;
    turbid_domain_counters.commit_count += 1;
    // Shifted relation parts stand in for periodic images: the images follow the relations.
    if (relations_changed && built && scene != nullptr && scene_repeats(*this)) {
        place_periodic_images(*this);
        rtcCommitScene(scene);
    }
}

backend::TurbidResidencyDiagnostics EmbreeSceneManager::turbid_residency_diagnostics() const {
    backend::TurbidResidencyDiagnostics out;
    out.domains.reserve(turbid_domain_diagnostics.size());
    for (const auto& [id, entry] : turbid_domain_diagnostics) out.domains.push_back(entry);
    // The map has no fixed order; sorting makes the report repeatable.
    std::sort(out.domains.begin(), out.domains.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    out.counters = turbid_domain_counters;
    return out;
}

// Counts a state as changed if its id is new or its revision differs from the held one. With
// states 1 and 2 held, staging 1 unchanged, 2 revised and 3 new adds 2 to the generation count. A
// held state absent from `staged` disappears without being counted.
void commit_embree_turbid_states(EmbreeSceneManager& scene, backend::TurbidStateStorage&& staged) {
    std::vector<uint64_t> ids;
    ids.reserve(staged.states.size());
    for (const auto& entry : staged.states) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    uint64_t changed = 0;
    for (uint64_t id : ids) {
        const auto current = scene.turbid_states.states.find(id);
        if (current == scene.turbid_states.states.end()) {
            ++changed;
            continue;
        }
        // Both sides are resolved against the present domains, before anything is moved.
        const backend::OwnedTurbidState& held = scene.turbid_states.resolve(current->second.token, scene.turbid_domains);
        const backend::OwnedTurbidState& next = staged.resolve(staged.states.at(id).token, scene.turbid_domains);
        if (held.token.state_revision != next.token.state_revision) ++changed;
    }
    // Pruned on a copy against the staged states, so the scene keeps its old fields if the
    // checkpoint below fails.
    backend::TurbidFieldStorage fields = scene.turbid_fields;
    backend::prune_incompatible_turbid_fields(fields, scene.turbid_domains, staged);

    scene.fail_turbid_commit_if("derived_prune_stage");

    scene.turbid_states = std::move(staged);
    // Leaves the caller's storage in a defined empty state rather than a moved-from one.
    staged = backend::TurbidStateStorage{};
    scene.turbid_fields = std::move(fields);
    scene.turbid_state_counters.generation_count += changed;
    scene.turbid_state_counters.commit_count += 1;
}

backend::TurbidStateResidencyDiagnostics embree_turbid_state_residency(const EmbreeSceneManager& scene) {
    backend::TurbidStateResidencyDiagnostics out;
    out.counters = scene.turbid_state_counters;
    std::vector<uint64_t> ids;
    ids.reserve(scene.turbid_states.states.size());
    for (const auto& entry : scene.turbid_states.states) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    out.states.reserve(ids.size());
    for (uint64_t id : ids) {
        // Resolving by token ties each reported state to the scene's current domains.
        const backend::OwnedTurbidState& state =
            scene.turbid_states.resolve(scene.turbid_states.states.at(id).token, scene.turbid_domains);
        const uint64_t revision = state.token.state_revision;
        out.states.push_back({id, state.domain_id, revision, revision});
    }
    return out;
}

}  // namespace qaro::embree
