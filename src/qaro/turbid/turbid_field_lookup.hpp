#pragma once
// Reading a resident Turbid field back at a point and a leaf normal: which owner
// holds the point (by its authoritative part surfaces, or by a stable selector),
// the deepest cell of that owner's tree that contains it, and the nearest cell on
// the way up whose orientation bin of the normal holds leaf area.
#include <cstdint>
#include <limits>

#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

constexpr uint64_t kTurbidNoAlias = std::numeric_limits<uint64_t>::max();

// Names one relation owner and which of its part sets (no alias, or one alias
// medium) a query must lie in.
struct TurbidFieldOwnerSelector {
    uint64_t owner_id = 0;
    uint64_t medium_id = 0;
    uint64_t resolved_alias_medium_id = kTurbidNoAlias;
};

struct TurbidFieldLookupResult {
    float value = 0.0f;
    uint32_t matched_depth = 0;   // deepest cell holding the point
    uint32_t fallback_depth = 0;  // cell whose bin gave the value
};

// True when `point` lies inside the part's closed surface (by its solid angle)
// or on one of its vertices; std::out_of_range for indices outside the arrays.
bool authoritative_part_contains(const TurbidSceneRelations& relations, const TurbidScenePart& part,
                                 const float* point);

// Field owner index of the point: the one owner whose parts contain it, or the
// owner the selector names when it is given.
uint32_t turbid_field_owner_at(const OwnedTurbidField& field, const TurbidDomainStorage& domains, const float* point,
                               const TurbidFieldOwnerSelector* selector);

// Index in `cells` of the deepest cell of owner k whose path matches the point.
uint32_t turbid_field_deepest_cell(const OwnedTurbidField& field, uint32_t owner, const float* point);

// Orientation bin of a query normal; std::invalid_argument for a zero normal.
uint32_t turbid_field_query_bin(const float* normal);

// Steps after the token: owner, descent, bin and ancestor fallback in a resolved field.
TurbidFieldLookupResult lookup_in_turbid_field(const OwnedTurbidField& field, const TurbidDomainStorage& domains,
                                               const float* position, const float* normal, TurbidFieldSourceKind kind,
                                               const TurbidFieldOwnerSelector* selector);

// The same steps in a given owner of the field.
TurbidFieldLookupResult lookup_in_turbid_field_owner(const OwnedTurbidField& field, uint32_t owner,
                                                     const float* position, const float* normal,
                                                     TurbidFieldSourceKind kind);

// The whole host lookup of one query against the scene's tables.
TurbidFieldLookupResult lookup_turbid_field_host(const TurbidFieldStorage& fields, const TurbidFieldToken& token,
                                                 const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                                                 const float* position, const float* normal,
                                                 TurbidFieldSourceKind kind, const TurbidFieldOwnerSelector* selector);

}  // namespace qaro::backend
