/*
 * Connects relation records to the resident domains of a storage. A record is either supplied by
 * the caller or synthesized from the residents, and both ways end in the same installation step,
 * which validates it, computes its digest and picks its revision before storing it. The coverage
 * check works in the opposite direction, starting from the stored record and matching it component
 * by component against the residents. It therefore belongs after installation or synthesis.
 */
#include "turbid/turbid_relations_install.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qaro::backend {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
// Owner and part ids are hashed from different starting states, so the two kinds of id do not
// share one sequence. Changing either value changes the synthesized ids and with them the record's
// digest.
constexpr uint64_t kOwnerIdStart = 0x7696f6c495fb38d6ull;
constexpr uint64_t kPartIdStart = 0x7426721307e64874ull;

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Counted in whole vertices or triangles; users multiply by three to reach array elements.
struct Range {
    uint64_t first = 0;
    uint64_t count = 0;
};

// A component's vertex and triangle ranges within its domain: from the
// per-component offsets when both tables are complete, else the whole arrays.
std::pair<Range, Range> component_ranges(const OwnedTurbidDomain& d, size_t k) {
    const size_t n = d.components.size();
    // Each table has one more entry than there are components, so entry k + 1 ends component k.
    // Offsets {0, 8, 20} give component 1 the range starting at 8 with count 12. In the fallback
    // each component gets the same whole mesh.
    if (d.component_vertex_offsets.size() == n + 1 && d.component_triangle_offsets.size() == n + 1) {
        const auto& cv = d.component_vertex_offsets;
        const auto& ct = d.component_triangle_offsets;
        return {{cv[k], cv[k + 1] - cv[k]}, {ct[k], ct[k + 1] - ct[k]}};
    }
    return {{0, d.vertices.size() / 3}, {0, d.triangles.size() / 3}};
}

uint64_t synthesized_owner_id(uint64_t key, const TurbidPlacedComponent& c) {
    TurbidFnv1a h(kOwnerIdStart);
    // The id depends only on the domain key and the component's ids, so synthesizing the same
    // scene again gives the same owner ids and installation can recognise unchanged content.
    for (uint64_t v : {key, c.instance_id, c.component_id, c.medium_id}) h.value(v);
    return h.digest();
}

uint64_t synthesized_part_id(uint64_t owner_id, uint64_t geometry_id) {
    TurbidFnv1a h(kPartIdStart);
    // These two zero words are part of the hashed input. Dropping them would change each
    // synthesized part id.
    const uint64_t zeros[2] = {0, 0};
    h.value(owner_id);
    h.value(geometry_id);
    h.value(zeros);
    return h.digest();
}

// Appends a component's boundary to the relation arrays and returns its part
// record (without identities): indices move from the domain's numbering to the
// relation's in 32-bit arithmetic.
TurbidScenePart append_component_geometry(TurbidSceneRelations& r, const OwnedTurbidDomain& d, size_t k) {
    const auto [vertices, triangles] = component_ranges(d, k);
    // Must precede the copies below, which step through the domain arrays with unchecked iterators
    // and subscripts.
    if (3 * (vertices.first + vertices.count) > d.vertices.size() ||
        3 * (triangles.first + triangles.count) > d.triangles.size())
        throw std::out_of_range("Turbid component geometry range exceeds its domain arrays");
    TurbidScenePart part;
    // The offsets are the array sizes before anything is appended, so they have to be read ahead
    // of the insertions.
    part.vertex_offset = r.vertices.size() / 3;
    part.vertex_count = vertices.count;
    part.triangle_offset = r.triangles.size() / 3;
    part.triangle_count = triangles.count;
    r.vertices.insert(r.vertices.end(), d.vertices.begin() + 3 * vertices.first,
                      d.vertices.begin() + 3 * (vertices.first + vertices.count));
    // The difference may be negative and then wraps, which unsigned addition undoes. With
    // vertices.first 100 and a new offset of 0 the shift is 4294967196, and domain index 103
    // becomes 3.
    const uint32_t shift = static_cast<uint32_t>(part.vertex_offset - vertices.first);
    for (uint64_t i = 3 * triangles.first; i < 3 * (triangles.first + triangles.count); ++i)
        r.triangles.push_back(d.triangles[i] + shift);
    return part;
}

void append_component_overlaps(TurbidSceneRelations& r, const OwnedTurbidDomain& d, size_t k) {
    // Without a complete overlap table the component contributes no pairs.
    if (d.overlap_offsets.size() != d.components.size() + 1) return;
    const uint64_t medium = d.components[k].medium_id;
    for (uint64_t i = d.overlap_offsets[k]; i < d.overlap_offsets[k + 1]; ++i) {
        const uint64_t other = d.overlap_medium_ids.at(i);
        // Lower id first is the form validation demands. Two media that list each other produce
        // the same pair twice, which the caller removes after all domains are done.
        r.overlaps.emplace_back(std::min(medium, other), std::max(medium, other));
    }
}

void synthesize_domain(TurbidSceneRelations& r, uint64_t key, const TurbidDomainStorage::Resident& resident,
                       std::unordered_set<uint64_t>& owner_ids, std::unordered_set<uint64_t>& part_ids) {
    const OwnedTurbidDomain& d = resident.domain;
    for (size_t k = 0; k < d.components.size(); ++k) {
        const TurbidPlacedComponent& c = d.components[k];
        const uint64_t owner_id = synthesized_owner_id(key, c);
        const uint64_t part_id = synthesized_part_id(owner_id, c.geometry_id);
        // Validation refuses 0 and all ones as ids, so a digest that lands on either is reported
        // here as an overflow, apart from a collision between two identities.
        if (owner_id == 0 || owner_id == kNone || part_id == 0 || part_id == kNone)
            throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
        // Both sets span all domains of the record, so collisions between different residents are
        // found too.
        if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second)
            fail("Synthesized Turbid relation identity collision");
        r.owners.push_back({owner_id, c.instance_id, c.component_id, c.medium_id, key});

        // Geometry goes in first because the volume is measured on the relation's own arrays.
        // Validation later repeats the same call with the same arguments and so arrives at the
        // same volume.
        TurbidScenePart part = append_component_geometry(r, d, k);
        const double volume =
            std::fabs(turbid_relation_signed_volume(r, part.vertex_offset, part.triangle_offset, part.triangle_count)) /
            6.0;
        if (!(volume > 0.0 && std::isfinite(volume))) fail("Synthesized Turbid relation part is not a closed volume");
        part.part_id = part_id;
        part.owner_id = owner_id;
        part.medium_id = c.medium_id;
        part.alias_medium_id = c.related_medium_id;
        part.domain_key = key;
        // The instance id is the part's position in the record, taken before the part is appended,
        // so ids run 0, 1, 2 and on across all domains.
        part.backend_instance_id = static_cast<int32_t>(r.parts.size());
        std::copy(c.bounds_min, c.bounds_min + 3, part.bounds_min);
        std::copy(c.bounds_max, c.bounds_max + 3, part.bounds_max);
        part.volume = volume;
        r.parts.push_back(part);
        append_component_overlaps(r, d, k);
    }
}

// The relation owner of component `c` of the resident with key `key`; each owner
// may serve one component only.
size_t covering_owner(const TurbidSceneRelations& r, uint64_t key, const TurbidPlacedComponent& c,
                      std::vector<uint8_t>& matched) {
    // The owner count stands for "not found". The scan goes on after a match so that a second
    // owner with the same four ids is detected, and the matched flag stops two components from
    // claiming one owner.
    size_t found = r.owners.size();
    for (size_t i = 0; i < r.owners.size(); ++i) {
        const TurbidSceneOwner& o = r.owners[i];
        if (o.domain_key != key || o.instance_id != c.instance_id || o.component_id != c.component_id ||
            o.medium_id != c.medium_id)
            continue;
        if (found != r.owners.size()) fail("Duplicate Turbid domain/relation owner coverage");
        found = i;
    }
    if (found == r.owners.size() || matched[found]) fail("Missing Turbid domain/relation owner coverage");
    matched[found] = 1;
    return found;
}

// The owner's parts, ordered by vertex offset, must be the component's vertices
// and triangles in the component's own order.
void check_owner_geometry(const TurbidSceneRelations& r, const TurbidSceneOwner& owner, const OwnedTurbidDomain& d,
                          size_t k) {
    std::vector<const TurbidScenePart*> parts;
    for (const TurbidScenePart& p : r.parts)
        if (p.owner_id == owner.owner_id) parts.push_back(&p);
    if (parts.empty()) fail("Turbid relation owner has no authoritative part");
    // Record order may differ from geometry order, so parts are sorted by where their vertices
    // start. The sort is stable, so parts with equal offsets stay in record order.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const TurbidScenePart* a, const TurbidScenePart* b) { return a->vertex_offset < b->vertex_offset; });

    const auto [vertices, triangles] = component_ranges(d, k);
    // Vertices and triangles of the component consumed by earlier parts; together the parts must
    // read like the component's arrays laid end to end.
    uint64_t kv = 0, kt = 0;
    for (const TurbidScenePart* p : parts) {
        for (uint64_t i = 0; i < 3 * p->vertex_count; ++i) {
            // Coordinates must be equal exactly, with no tolerance, because the relation is meant
            // to hold a copy of the domain's boundary.
            if (!(r.vertices[3 * p->vertex_offset + i] == d.vertices.at(3 * (vertices.first + kv) + i)))
                fail("Turbid domain/relation vertex mismatch");
        }
        for (uint64_t i = 0; i < 3 * p->triangle_count; ++i) {
            const uint64_t relation_index = r.triangles[3 * p->triangle_offset + i];
            const uint64_t domain_index = d.triangles.at(3 * (triangles.first + kt) + i);
            // Both indices are brought to the component's own numbering before they are compared.
            // For a part at vertex offset 50 with kv 8 and a component starting at 100, relation
            // index 53 and domain index 111 both become 11.
            if (relation_index - p->vertex_offset + kv != domain_index - vertices.first)
                fail("Turbid domain/relation triangle mismatch");
        }
        kv += p->vertex_count;
        kt += p->triangle_count;
    }
    // Matching contents alone would let the parts stop early or run on into the next component, so
    // the totals must fit as well.
    if (kv != vertices.count || kt != triangles.count) fail("Turbid domain/relation geometry range mismatch");
}

}  // namespace

void install_turbid_scene_relations(TurbidDomainStorage& storage, TurbidSceneRelations&& relations) {
    // Runs before the storage is touched, so a refused record leaves the held relations as they
    // were.
    validate_turbid_scene_relations(relations);
    const uint64_t digest = turbid_relation_digest(relations);
    uint64_t revision = relations.relation_revision;
    const TurbidSceneRelations& held = storage.relations;
    // Equal content keeps the held revision, so installing the same relations again does not look
    // like a change. Different content takes its revision from next_turbid_revision, and the
    // supplied revision stands only when no owners are held.
    if (!held.owners.empty())
        revision = held.relation_digest == digest ? held.relation_revision
                                                  : next_turbid_revision(held.relation_revision, revision);
    relations.relation_digest = digest;
    relations.relation_revision = revision;
    storage.relations = std::move(relations);
    // A moved-from vector has an unspecified state, so the caller's record is reset explicitly to
    // an empty one.
    relations = TurbidSceneRelations{};
}

void synthesize_turbid_relations(TurbidDomainStorage& storage) {
    if (!storage.relations.owners.empty() || storage.residents.empty()) return;
    std::vector<uint64_t> keys;
    keys.reserve(storage.residents.size());
    for (const auto& entry : storage.residents) keys.push_back(entry.first);
    // Ascending keys fix the order of owners, parts and backend instance ids whatever order the
    // table iterates in. The digest depends on that order.
    std::sort(keys.begin(), keys.end());

    TurbidSceneRelations record;
    // Starts at 1 because validation refuses revision 0, then rises to the highest geometry
    // revision among the residents.
    uint64_t revision = 1;
    std::unordered_set<uint64_t> owner_ids, part_ids;
    for (uint64_t key : keys) {
        const TurbidDomainStorage::Resident& resident = storage.residents.at(key);
        revision = std::max(revision, resident.descriptor().geometry_revision);
        synthesize_domain(record, key, resident, owner_ids, part_ids);
    }
    // std::unique only drops neighbours, so the pairs are sorted first. Validation would refuse
    // any duplicate left over.
    std::sort(record.overlaps.begin(), record.overlaps.end());
    record.overlaps.erase(std::unique(record.overlaps.begin(), record.overlaps.end()), record.overlaps.end());
    record.relation_revision = revision;
    install_turbid_scene_relations(storage, std::move(record));
}

void check_turbid_relation_coverage(const TurbidDomainStorage& storage) {
    const TurbidSceneRelations& r = storage.relations;
    // The geometry comparison subscripts the relation arrays directly and relies on the ranges
    // proven here.
    validate_turbid_scene_relations(r);
    uint64_t components = 0;
    for (const auto& entry : storage.residents) components += entry.second.domain.components.size();
    // With equal counts, and each component claiming a different owner in the loop below, the
    // match is one to one.
    if (components != r.owners.size()) fail("Turbid domain/relation owner coverage mismatch");

    std::vector<uint8_t> matched(r.owners.size(), 0);
    uint64_t matched_count = 0;
    for (const auto& [key, resident] : storage.residents) {
        const OwnedTurbidDomain& d = resident.domain;
        for (size_t k = 0; k < d.components.size(); ++k) {
            const size_t owner = covering_owner(r, key, d.components[k], matched);
            ++matched_count;
            check_owner_geometry(r, r.owners[owner], d, k);
        }
    }
    if (matched_count != r.owners.size()) fail("Turbid relation table contains an unowned resident");
}

}  // namespace qaro::backend
