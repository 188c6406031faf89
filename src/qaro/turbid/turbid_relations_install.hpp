#pragma once
// Binding a scene's relations to its resident domains during a batch build, on
// the build's own copy of the domain table.
#include "turbid/turbid_domain_storage.hpp"

namespace qaro::backend {

// Validates the record, sets its digest and settles its revision against the
// relations the storage holds, then moves it in; `relations` is left empty.
void install_turbid_scene_relations(TurbidDomainStorage& storage, TurbidSceneRelations&& relations);

// When the storage holds residents but no relations: one owner and one part per
// placed component, from the component's own boundary geometry.
void synthesize_turbid_relations(TurbidDomainStorage& storage);

// Proves that the held relations cover every resident component exactly once and
// that each owner's parts reproduce the component's boundary geometry.
void check_turbid_relation_coverage(const TurbidDomainStorage& storage);

}  // namespace qaro::backend
