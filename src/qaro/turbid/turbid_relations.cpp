/*
 * Checks a scene relation record against its own geometry and computes the two quantities that go
 * with it, a compensated signed volume and a content digest. Validation runs from the outside in:
 * record shape and revisions, then owners, then each part, then the overlap pairs. Each part step
 * relies on the ones before it, because identity proves the owner lookup, ranges prove the
 * subscripts, and bounds supply the extents that scale the volume tolerance. Lookup tables built
 * from the owners are shared by the part and overlap checks. The first violation throws
 * std::invalid_argument, and the record itself is never changed.
 */
#include "turbid/turbid_relations.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/checks.hpp"
#include "turbid/turbid_ids.hpp"

namespace qaro::backend {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kRelationDigestStart = 0x14650fb0739d0383ull;

// The digest reads owners and parts as raw memory, so a padding byte would feed indeterminate
// values into it. A part is five 8-byte ids (40), an int32 (44), nine floats (80), a double (88)
// and four 8-byte counts (120), which leaves no gap. A new or reordered field has to keep that
// property.
static_assert(sizeof(TurbidSceneOwner) == 40);
static_assert(offsetof(TurbidScenePart, backend_instance_id) == 40 && offsetof(TurbidScenePart, shift) == 44 &&
                  offsetof(TurbidScenePart, volume) == 80 && sizeof(TurbidScenePart) == 120,
              "the part record is hashed as its gap-free 120-byte image");

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Zero is the default of an unset id and all ones is the "no alias" mark, so neither can name a
// real object.
bool reserved_id(uint64_t id) { return id == 0 || id == kNone; }

// NaN fails the comparison as well as infinity, so one test refuses both.
bool finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// The multiplication spreads the first id before the xor. With a plain xor, pairs such as (1, 2)
// and (5, 6) would both hash to 3.
struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
        return std::hash<uint64_t>()(p.first * 0x9e3779b97f4a7c15ull ^ p.second);
    }
};

// Largest distance from x to a neighbouring float; an infinite neighbour is left out.
double float_step(float x) {
    // The steps above and below a float differ at powers of two, and the larger one is kept. For
    // 1.0f they are about 1.19e-7 upward and half that downward, so the result is 1.19e-7. At the
    // largest float the upward neighbour is infinite and only the downward step counts.
    double step = 0.0;
    for (float toward : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        const float next = std::nextafter(x, toward);
        if (std::isfinite(next)) step = std::max(step, std::fabs(static_cast<double>(next) - x));
    }
    return step;
}

double double_step(double x) {
    double step = 0.0;
    for (double toward : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        const double next = std::nextafter(x, toward);
        if (std::isfinite(next)) step = std::max(step, std::fabs(next - x));
    }
    return step;
}

// A stated float bound against the bound computed from the geometry.
bool bound_agrees(float stated, double computed, double extent) {
    // The tolerance is the larger of a share of the scale and one float step, since a stated bound
    // cannot be finer than float. With stated 1.0, computed 1.0000001 and extent 2, the scaled
    // share is about 7e-15 but the float step is 1.19e-7, so the bound agrees; a computed
    // 1.0000003 does not. The extent keeps the scale meaningful when a bound lies at zero.
    const double scale = std::max({extent, std::fabs(static_cast<double>(stated)), std::fabs(computed)});
    const double t_abs = scale >= std::numeric_limits<double>::min() ? scale * 3.552713678800501e-15 : 16 * 4.9406564584124654e-324;
    const double t_step = std::max(float_step(stated), float_step(static_cast<float>(computed)));
    return std::fabs(computed - stated) <= std::max(t_abs, t_step);
}

bool volume_agrees(double computed, double stated, double box_volume) {
    // The box volume belongs in the scale because a thin part in a large box sums large terms that
    // mostly cancel, so its error follows the box and not the small result. For a box, stated and
    // computed volume of 8 the allowance is about 5.7e-14.
    const double scale = std::max({box_volume, stated, computed});
    return std::fabs(computed - stated) <=
           std::max(scale * 7.105427357601002e-15, 8 * std::max(double_step(stated), double_step(computed)));
}

// Fills the two tables the later checks depend on: owner id to index in r.owners, and the set of
// owner media. Both must be unique, so a medium belongs to exactly one owner.
void check_owners(const TurbidSceneRelations& r, std::unordered_map<uint64_t, size_t>& owner_index,
                  std::unordered_set<uint64_t>& owner_media) {
    for (size_t k = 0; k < r.owners.size(); ++k) {
        const TurbidSceneOwner& o = r.owners[k];
        if (reserved_id(o.owner_id) || reserved_id(o.instance_id) || reserved_id(o.component_id) ||
            reserved_id(o.medium_id) || reserved_id(o.domain_key))
            fail("Turbid scene owner stable identifier is reserved");
        if (!owner_index.emplace(o.owner_id, k).second || !owner_media.insert(o.medium_id).second)
            fail("duplicate Turbid scene owner or medium identifier");
    }
}

// Identities met so far across all parts of one record. One instance has to live through the whole
// part loop, or duplicates between parts would go unnoticed.
struct PartIdentities {
    std::unordered_set<uint64_t> part_ids;
    std::unordered_set<int32_t> backend_instances;
    std::unordered_set<uint64_t> aliases;
};

void check_part_identity(const TurbidScenePart& p, const TurbidSceneRelations& r,
                         const std::unordered_map<uint64_t, size_t>& owner_index,
                         const std::unordered_set<uint64_t>& owner_media, PartIdentities& seen) {
    const auto owner = owner_index.find(p.owner_id);
    // The order of these tests matters: the owner lookup must succeed before owner->second is
    // read, and the insertion comes last so that an id is recorded only once the rest of the
    // condition holds.
    if (owner == owner_index.end() || reserved_id(p.part_id) || p.medium_id != r.owners[owner->second].medium_id ||
        p.domain_key != r.owners[owner->second].domain_key || p.backend_instance_id < 0 ||
        !seen.part_ids.insert(p.part_id).second)
        fail("invalid Turbid scene part ownership or identity");
    if (!seen.backend_instances.insert(p.backend_instance_id).second)
        fail("duplicate Turbid scene part backend instance identity");
    // An alias names a medium of its own: it may not be the part's medium, the medium of an owner,
    // or an alias already used by another part.
    if (p.alias_medium_id != kNone &&
        (p.alias_medium_id == 0 || p.alias_medium_id == p.medium_id || owner_media.count(p.alias_medium_id) != 0 ||
         !seen.aliases.insert(p.alias_medium_id).second))
        fail("invalid or duplicate Turbid periodic alias identity");
    bool shifted = false;
    for (int axis = 0; axis < 3; ++axis) {
        // The maximum must be strictly above the minimum, so a part that is flat along an axis is
        // refused here.
        if (!(finite(p.shift[axis]) && finite(p.bounds_min[axis]) && finite(p.bounds_max[axis]) &&
              p.bounds_max[axis] > p.bounds_min[axis]))
            fail("invalid Turbid scene part bounds or shift");
        shifted = shifted || p.shift[axis] != 0.0f;
    }
    // Shift and alias come together or not at all. A shift of (2.5, 0, 0) needs an alias id, and
    // an alias with a zero shift is refused. Negative zero compares equal to zero and counts as
    // unshifted.
    if (shifted != (p.alias_medium_id != kNone)) fail("Turbid scene part alias/shift structure is inconsistent");
}

void check_part_ranges(const TurbidScenePart& p, const TurbidSceneRelations& r) {
    const uint64_t vertex_count = r.vertices.size() / 3, triangle_count = r.triangles.size() / 3;
    // Compares against the remaining room because the sum itself could wrap. An offset of 2^64-1
    // with a count of 4 would add up to 3 and look valid.
    const bool overflow = p.vertex_offset > kNone - p.vertex_count || p.triangle_offset > kNone - p.triangle_count;
    // Four vertices and four triangles are the least a closed surface can have, as in a
    // tetrahedron.
    if (overflow || p.vertex_offset + p.vertex_count > vertex_count ||
        p.triangle_offset + p.triangle_count > triangle_count || p.vertex_count < 4 || p.triangle_count < 4)
        fail("Turbid scene part geometry range is invalid");
    for (uint64_t i = 3 * p.triangle_offset; i < 3 * (p.triangle_offset + p.triangle_count); ++i) {
        // Indices are absolute in the record, so each must fall in the part's own vertex range.
        // The later surface and volume steps subscript with them.
        const uint64_t index = r.triangles[i];
        if (index < p.vertex_offset || index >= p.vertex_offset + p.vertex_count)
            fail("Turbid scene part triangle crosses a geometry range");
    }
}

// Bounds of every vertex of the part's range, which must be finite and agree with
// the stated bounds; returns the extents.
void check_part_bounds(const TurbidScenePart& p, const TurbidSceneRelations& r, double extent[3]) {
    double lower[3], upper[3];
    for (int axis = 0; axis < 3; ++axis) {
        // The inverted infinities let the first vertex replace both limits. The range holds at
        // least four vertices by now, so none of them survives the loop.
        lower[axis] = std::numeric_limits<double>::infinity();
        upper[axis] = -std::numeric_limits<double>::infinity();
    }
    for (uint64_t v = p.vertex_offset; v < p.vertex_offset + p.vertex_count; ++v) {
        for (int axis = 0; axis < 3; ++axis) {
            const float x = r.vertices[3 * v + axis];
            if (!finite(x)) fail("Turbid scene part vertex must be finite");
            lower[axis] = std::min(lower[axis], double{x});
            upper[axis] = std::max(upper[axis], double{x});
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        extent[axis] = upper[axis] - lower[axis];
        if (!bound_agrees(p.bounds_min[axis], lower[axis], extent[axis]) ||
            !bound_agrees(p.bounds_max[axis], upper[axis], extent[axis]))
            fail("Turbid scene part bounds do not match authoritative geometry");
    }
}

// Tally of one undirected edge: how many triangle sides use it, and the sides running from lower
// to higher index minus those running the other way.
struct EdgeBalance {
    uint32_t uses = 0;
    int32_t balance = 0;
};

void check_part_surface(const TurbidScenePart& p, const TurbidSceneRelations& r,
                        std::unordered_map<uint64_t, EdgeBalance>& edges) {
    // The map is shared between parts to reuse its storage, so edges of the previous part must go
    // before counting starts.
    edges.clear();
    for (uint64_t t = p.triangle_offset; t < p.triangle_offset + p.triangle_count; ++t) {
        const uint32_t* c = &r.triangles[3 * t];
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) fail("Turbid scene part contains a degenerate face");
        for (int k = 0; k < 3; ++k) {
            const uint32_t from = c[k], to = c[(k + 1) % 3];
            // Both directions of an edge map to one key with the lower index in the high half.
            // Sides 2→5 and 5→2 both give (2 << 32) | 5 and add +1 and -1.
            const uint64_t key = from < to ? (uint64_t{from} << 32) | to : (uint64_t{to} << 32) | from;
            EdgeBalance& e = edges[key];
            ++e.uses;
            e.balance += from < to ? 1 : -1;
        }
    }
    // On a closed, consistently wound surface two triangles meet at each edge and run along it in
    // opposite directions. One use means a hole, three a branching edge, and two uses with balance
    // 2 or -2 a flipped neighbour.
    for (const auto& [key, e] : edges)
        if (e.uses != 2 || e.balance != 0) fail("Turbid scene part is not a consistently oriented closed surface");
}

void check_part_volume(const TurbidScenePart& p, const TurbidSceneRelations& r, const double extent[3]) {
    // The absolute value accepts surfaces wound inward or outward, since the surface check only
    // proved that the winding is consistent. A unit cube sums to 6 or -6 and yields 1.
    const double computed =
        std::fabs(turbid_relation_signed_volume(r, p.vertex_offset, p.triangle_offset, p.triangle_count)) / 6.0;
    if (!(computed > 0.0 && std::isfinite(computed)) ||
        !volume_agrees(computed, p.volume, extent[0] * extent[1] * extent[2]))
        fail("Turbid scene part volume does not match authoritative geometry");
}

void check_overlaps(const TurbidSceneRelations& r, const std::unordered_set<uint64_t>& owner_media) {
    std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> seen;
    for (const auto& pair : r.overlaps) {
        // Lower id first gives each relation a single spelling, so the duplicate check needs no
        // second lookup, and a medium paired with itself is refused. Both ids must be owner media;
        // alias ids do not qualify.
        if (!(pair.first < pair.second) || owner_media.count(pair.first) == 0 || owner_media.count(pair.second) == 0)
            fail("invalid Turbid global overlap relation");
        if (!seen.insert(pair).second) fail("duplicate Turbid global overlap relation");
    }
}

}  // namespace

void validate_turbid_scene_relations(const TurbidSceneRelations& r) {
    if (r.contract_revision != 1) fail("incompatible Turbid scene relation contract revision");
    if (r.relation_revision == 0) fail("Turbid scene relation revision must be non-zero");
    // The range checks divide these sizes by three, so a trailing partial vertex or triangle has
    // to be refused first.
    if (r.vertices.size() % 3 != 0 || r.triangles.size() % 3 != 0) fail("Turbid scene part geometry shape mismatch");
    require_native_index(r.owners.size(), "Turbid scene owner");
    require_native_index(r.parts.size(), "Turbid scene part");
    require_native_index(r.overlaps.size(), "Turbid scene overlap");

    std::unordered_map<uint64_t, size_t> owner_index;
    std::unordered_set<uint64_t> owner_media;
    check_owners(r, owner_index, owner_media);

    PartIdentities seen;
    std::vector<uint64_t> parts_per_owner(r.owners.size(), 0);
    std::unordered_map<uint64_t, EdgeBalance> edges;
    for (const TurbidScenePart& p : r.parts) {
        check_part_identity(p, r, owner_index, owner_media, seen);
        ++parts_per_owner[owner_index.at(p.owner_id)];
        if (!(std::isfinite(p.volume) && p.volume > 0.0)) fail("Turbid scene part volume must be positive");
        // Ranges come before the three geometry checks because those subscript the arrays without
        // bounds checks of their own.
        check_part_ranges(p, r);
        double extent[3];
        check_part_bounds(p, r, extent);
        check_part_surface(p, r, edges);
        check_part_volume(p, r, extent);
    }
    for (uint64_t count : parts_per_owner)
        if (count == 0) fail("Turbid scene owner requires an authoritative part");
    check_overlaps(r, owner_media);
}

double turbid_relation_signed_volume(const TurbidSceneRelations& r, uint64_t reference_vertex, uint64_t triangle_offset,
                                     uint64_t triangle_count) {
    // Returns before the reference vertex is read, so an empty range works even with no vertices.
    if (triangle_count == 0) return 0.0;
    auto point = [&](uint64_t v, double out[3]) {
        for (int axis = 0; axis < 3; ++axis) out[axis] = r.vertices.at(3 * v + axis);
    };
    double o[3];
    point(reference_vertex, o);
    double sum = 0.0, compensation = 0.0;
    for (uint64_t t = triangle_offset; t < triangle_offset + triangle_count; ++t) {
        double a[3], b[3], c[3];
        point(r.triangles.at(3 * t), a);
        point(r.triangles.at(3 * t + 1), b);
        point(r.triangles.at(3 * t + 2), c);
        // Working relative to the reference vertex keeps the products small for a mesh far from
        // the origin, where large terms would otherwise cancel and lose digits. For a closed
        // surface the choice of reference does not change the exact sum.
        for (int axis = 0; axis < 3; ++axis) a[axis] -= o[axis], b[axis] -= o[axis], c[axis] -= o[axis];
        const double x = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                         a[2] * (b[0] * c[1] - b[1] * c[0]);
        // Neumaier's compensated sum.
        const double next = sum + x;
        // Collects the digits the addition dropped, taken from whichever operand is smaller. With
        // sum 1e16 and x 1, next stays 1e16 and the lost 1 goes into compensation. Rearranging
        // this arithmetic, by hand or by relaxed floating-point compiler modes, would cancel it to
        // zero.
        compensation += std::fabs(sum) >= std::fabs(x) ? (sum - next) + x : (x - next) + sum;
        sum = next;
    }
    return sum + compensation;
}

uint64_t turbid_relation_digest(const TurbidSceneRelations& r) {
    TurbidFnv1a hash(kRelationDigestStart);
    hash.values(r.owners.data(), r.owners.size());
    hash.values(r.parts.data(), r.parts.size());
    // Pairs go in member by member, unlike owners and parts, whose gap-free layout is asserted
    // above. Their sequence counts too, so the same overlaps in another order are different
    // content.
    for (const auto& pair : r.overlaps) {
        hash.value(pair.first);
        hash.value(pair.second);
    }
    hash.values(r.vertices.data(), r.vertices.size());
    hash.values(r.triangles.data(), r.triangles.size());
    return hash.digest();
}

}  // namespace qaro::backend
