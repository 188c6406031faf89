#pragma once
// The CPU scene's Turbid field table changes only here: a staged copy is checked
// field by field and then replaces the resident table as a whole, or the scene
// stays exactly as it was.
#include "embree/embree_scene_manager.hpp"
#include "turbid/turbid_field_residency.hpp"

namespace qaro::embree {

void commit_embree_turbid_fields(EmbreeSceneManager& scene, backend::TurbidFieldStorage&& staged);

// One entry per resident field (buffer generation = field revision), each
// resolved against the scene's tables, and the scene's field counters.
backend::TurbidFieldResidencyDiagnostics embree_turbid_field_residency(const EmbreeSceneManager& scene);

}  // namespace qaro::embree
