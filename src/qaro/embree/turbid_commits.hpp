#pragma once
// The CPU scene's Turbid state commit and state residency report; the domain
// commit and the fault hook are members of EmbreeSceneManager.
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// Replaces the scene's state table by `staged` (a changed copy of it) and drops
// the fields that no longer match; all or nothing.
void commit_embree_turbid_states(EmbreeSceneManager& scene, backend::TurbidStateStorage&& staged);

// Every resident state re-resolved against its domain, by ascending state id.
backend::TurbidStateResidencyDiagnostics embree_turbid_state_residency(const EmbreeSceneManager& scene);

}  // namespace qaro::embree
