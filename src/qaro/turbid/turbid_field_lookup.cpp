/*
 * Answers a point and normal query by narrowing in stages: pick the field owner, descend to the
 * deepest cell matching the quantised point, turn the normal into a bin, then climb parent links
 * until that bin holds weight. The owner comes either from testing the point against the part
 * surfaces or from a selector checked against the scene relations. Tables are only read, and a
 * query that cannot be answered ends in an exception instead of a default value. The stages must
 * run in this order, because the cell range and the quantisation both depend on the owner.
 */
#include "turbid/turbid_field_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "turbid/turbid_field_items.hpp"
#include "turbid/turbid_field_layout.hpp"

namespace qaro::backend {

namespace {

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

struct Vec {
    double x, y, z;
};
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(const Vec& a) { return std::sqrt(dot(a, a)); }

// Moves the vertex into a frame with the query point at the origin, which the solid angle sum
// needs. The index is widened before multiplying by 3 so that a large vertex number cannot wrap in
// 32 bits.
Vec vertex_from(const TurbidSceneRelations& r, uint32_t vertex, const float* point) {
    const size_t v = size_t{3} * vertex;
    return {static_cast<double>(r.vertices.at(v)) - point[0], static_cast<double>(r.vertices.at(v + 1)) - point[1],
            static_cast<double>(r.vertices.at(v + 2)) - point[2]};
}

// Cheap rejection before the triangle loop. The 1e-6 margin matches the vertex tolerance of
// authoritative_part_contains, so a point just outside the box but on a vertex still reaches that
// test.
bool inside_part_bounds(const TurbidScenePart& part, const float* point) {
    for (int a = 0; a < 3; ++a) {
        const double p = point[a];
        if (p < static_cast<double>(part.bounds_min[a]) - 1e-6 || p > static_cast<double>(part.bounds_max[a]) + 1e-6)
            return false;
    }
    return true;
}

// Both faces are inclusive and have no margin; a point exactly on the upper face is kept and
// quantises to the last step, 1023.
bool inside_owner_bounds(const TurbidFieldOwnerBounds& b, const float* p) {
    return p[0] >= b.bounds_min.x && p[0] <= b.bounds_max.x && p[1] >= b.bounds_min.y && p[1] <= b.bounds_max.y &&
           p[2] >= b.bounds_min.z && p[2] <= b.bounds_max.z;
}

// Field owners are tied to relation owners by the instance, component and medium triple, and all
// three must agree. The result points into r.owners, so it is valid only while that vector is
// unchanged.
const TurbidSceneOwner* relation_owner_of(const TurbidSceneRelations& r, const turbid::TurbidSampleOwner& owner) {
    for (const TurbidSceneOwner& o : r.owners)
        if (o.instance_id == owner.instance_id && o.component_id == owner.component_id && o.medium_id == owner.medium_id)
            return &o;
    return nullptr;
}

// Stops at the first containing part, so overlapping parts of one owner still count as a single
// hit for the caller.
bool some_part_of_owner_contains(const TurbidSceneRelations& r, uint64_t owner_id, const float* point) {
    for (const TurbidScenePart& part : r.parts)
        if (part.owner_id == owner_id && authoritative_part_contains(r, part, point)) return true;
    return false;
}

// Goes through all owners instead of stopping at the first hit, because two owners holding the
// point must be reported as ambiguous. With two overlapping crowns hits ends at 2 and the call
// throws, whatever chosen holds.
uint32_t owner_without_selector(const OwnedTurbidField& field, const TurbidSceneRelations& r, const float* point) {
    uint32_t hits = 0, chosen = 0;
    for (uint32_t k = 0; k < field.owners.size(); ++k) {
        if (!inside_owner_bounds(field.owner_bounds.at(k), point)) continue;
        const TurbidSceneOwner* owner = relation_owner_of(r, field.owners[k]);
        if (owner == nullptr || !some_part_of_owner_contains(r, owner->owner_id, point)) continue;
        ++hits;
        chosen = k;
    }
    if (hits == 0) invalid("Turbid field lookup is outside every field owner");
    if (hits > 1) invalid("Turbid field lookup is ambiguous without a stable owner/medium selector");
    return chosen;
}

uint32_t owner_with_selector(const OwnedTurbidField& field, const TurbidDomainStorage& domains, const float* point,
                             const TurbidFieldOwnerSelector& s) {
    // Zero and kTurbidNoAlias are reserved and cannot name an owner or medium. For the alias,
    // kTurbidNoAlias is legal and means the unaliased parts, while zero or the owner's own medium
    // is refused.
    if (s.owner_id == 0 || s.owner_id == kTurbidNoAlias || s.medium_id == 0 || s.medium_id == kTurbidNoAlias ||
        s.resolved_alias_medium_id == s.medium_id || s.resolved_alias_medium_id == 0)
        invalid("Turbid field owner selection requires stable owner and medium IDs");
    const uint64_t domain_key = domains.resident(field.token.domain_id).domain_key();
    const TurbidSceneRelations& r = domains.relations;
    const auto owner = std::find_if(r.owners.begin(), r.owners.end(),
                                    [&](const TurbidSceneOwner& o) { return o.owner_id == s.owner_id; });
    if (owner == r.owners.end() || owner->medium_id != s.medium_id || owner->domain_key != domain_key)
        invalid("Turbid field owner selector does not belong to this domain");
    const auto selected_part = [&](const TurbidScenePart& p) {
        return p.owner_id == s.owner_id && p.alias_medium_id == s.resolved_alias_medium_id;
    };
    // Separates an alias that the owner does not have from a point that merely misses the aliased
    // parts, so each gets its own message. Without an alias, an owner with no matching part fails
    // at the containment check instead.
    if (s.resolved_alias_medium_id != kTurbidNoAlias && std::none_of(r.parts.begin(), r.parts.end(), selected_part))
        invalid("Turbid field resolved alias does not belong to its owner");
    const bool contained = std::any_of(r.parts.begin(), r.parts.end(), [&](const TurbidScenePart& p) {
        return selected_part(p) && authoritative_part_contains(r, p, point);
    });
    if (!contained) invalid("Turbid field lookup lies outside the selected authoritative part union");
    // The selector names a relation owner, but callers need an index into the field's own arrays,
    // so the identity triple is matched once more.
    for (uint32_t k = 0; k < field.owners.size(); ++k) {
        const turbid::TurbidSampleOwner& o = field.owners[k];
        if (o.instance_id == owner->instance_id && o.component_id == owner->component_id &&
            o.medium_id == owner->medium_id)
            return k;
    }
    invalid("Turbid field selector has no resident owner");
}

double channel_sum(const TurbidFieldBin& bin, TurbidFieldSourceKind kind) {
    switch (kind) {
        case TurbidFieldSourceKind::direct: return bin.direct_sum;
        case TurbidFieldSourceKind::diffuse: return bin.diffuse_sum;
        default: return bin.source_sum;
    }
}

}  // namespace

// Adds up the signed solid angle of each triangle seen from the point. For a closed, consistently
// wound surface the total is about 4 pi inside and 0 outside, so 2 pi is the midway threshold.
// From a cube's centre, 12 triangles of pi/3 each give 12.57, above 6.28. Taking the absolute
// value makes inward and outward winding equivalent.
bool authoritative_part_contains(const TurbidSceneRelations& r, const TurbidScenePart& part, const float* point) {
    if (!inside_part_bounds(part, point)) return false;
    if (part.triangle_count == 0) return false;
    double sum = 0.0;
    for (uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        const Vec a = vertex_from(r, r.triangles.at(3 * t), point);
        const Vec b = vertex_from(r, r.triangles.at(3 * t + 1), point);
        const Vec c = vertex_from(r, r.triangles.at(3 * t + 2), point);
        const double la = length(a), lb = length(b), lc = length(c);
        // At a vertex both atan2 arguments shrink to zero and the angle means nothing, so the
        // point is counted as inside before the formula runs.
        if (!(la > 1e-6) || !(lb > 1e-6) || !(lc > 1e-6)) return true;  // on a vertex
        sum += 2.0 * std::atan2(dot(a, cross(b, c)), la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la);
    }
    return std::fabs(sum) > kTurbidTwoPi;
}

uint32_t turbid_field_owner_at(const OwnedTurbidField& field, const TurbidDomainStorage& domains, const float* point,
                               const TurbidFieldOwnerSelector* selector) {
    if (selector == nullptr) return owner_without_selector(field, domains.relations, point);
    return owner_with_selector(field, domains, point, *selector);
}

// Owner k's cells fill the half-open range from offset k to offset k + 1, so the offsets need one
// entry more than there are owners. The point is quantised in this owner's bounds: 1.5 on an axis
// from 0 to 2 gives step 768, whose top two bits choose the upper half at depths 1 and 2.
uint32_t turbid_field_deepest_cell(const OwnedTurbidField& field, uint32_t owner, const float* point) {
    const uint64_t first = field.owner_cell_offsets.at(owner), end = field.owner_cell_offsets.at(owner + 1);
    const TurbidFieldOwnerBounds& b = field.owner_bounds.at(owner);
    return turbid_deepest_matching_cell(field.cells.data(), first, end,
                                        turbid_field_steps(point, b.bounds_min, b.bounds_max));
}

// The normal need not be unit length: (0, 2, 0) has azimuth 2 and zenith 3, giving bin 2 + 8 x 3 =
// 26.
uint32_t turbid_field_query_bin(const float* normal) {
    const int32_t bin = turbid_field_orientation_bin_or_none(normal[0], normal[1], normal[2]);
    if (bin < 0) invalid("Turbid field lookup normal is zero");
    return static_cast<uint32_t>(bin);
}

TurbidFieldLookupResult lookup_turbid_field_host(const TurbidFieldStorage& fields, const TurbidFieldToken& token,
                                                 const TurbidDomainStorage& domains, const TurbidStateStorage& states,
                                                 const float* position, const float* normal,
                                                 TurbidFieldSourceKind kind, const TurbidFieldOwnerSelector* selector) {
    return lookup_in_turbid_field(fields.resolve(token, domains, states), domains, position, normal, kind, selector);
}

TurbidFieldLookupResult lookup_in_turbid_field(const OwnedTurbidField& field, const TurbidDomainStorage& domains,
                                               const float* position, const float* normal, TurbidFieldSourceKind kind,
                                               const TurbidFieldOwnerSelector* selector) {
    return lookup_in_turbid_field_owner(field, turbid_field_owner_at(field, domains, position, selector), position,
                                        normal, kind);
}

// Does no containment test, so the caller vouches for the owner. A point outside its bounds is
// clamped to the border steps by the quantisation instead of being rejected.
TurbidFieldLookupResult lookup_in_turbid_field_owner(const OwnedTurbidField& field, uint32_t owner,
                                                     const float* position, const float* normal,
                                                     TurbidFieldSourceKind kind) {
    uint32_t cell = turbid_field_deepest_cell(field, owner, position);
    const uint32_t bin = turbid_field_query_bin(normal);
    TurbidFieldLookupResult result;
    result.matched_depth = field.cells[cell].depth;
    // The bin stays fixed while the cell climbs, trading spatial detail for the right orientation.
    // If the depth 5 cell is empty and its parent holds weight 2 and sum 3, the value is 1.5 with
    // matched_depth 5 and fallback_depth 4. Leaving the loop also guarantees a positive divisor
    // below.
    while (!(field.cells[cell].bins[bin].weight_sum > 0.0)) {
        if (field.cells[cell].parent_index == kTurbidFieldNoParent)
            invalid("Turbid field orientation has no populated ancestor");
        cell = field.cells[cell].parent_index;
    }
    const TurbidFieldBin& hit = field.cells[cell].bins[bin];
    result.fallback_depth = field.cells[cell].depth;
    result.value = static_cast<float>(channel_sum(hit, kind) / hit.weight_sum);
    return result;
}

}  // namespace qaro::backend
