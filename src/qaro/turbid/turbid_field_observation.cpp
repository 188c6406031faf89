// Leaf emission of Turbid crowns at the collisions of the CPU camera path: the
// resident spectral source field of the hit instance's domain, read band by band
// at the collision point and leaf normal. Both members only read the tables, so
// the renderer's worker threads call them concurrently.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "turbid/turbid_field_items.hpp"
#include "turbid/turbid_field_lookup.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

namespace {

// When several parts share an instance, the first in table order stands for it.
const TurbidScenePart* part_of_instance(const TurbidSceneRelations& r, int32_t backend_instance) {
    for (const TurbidScenePart& part : r.parts)
        if (part.backend_instance_id == backend_instance) return &part;
    return nullptr;
}

// Domain id of the resident with `domain_key`, searched in ascending id order; 0 when none.
uint64_t domain_id_of_key(const TurbidDomainStorage& domains, uint64_t domain_key) {
    // Sorting makes the choice independent of the container's iteration order: if two residents
    // had the same key, the lowest id would win.
    std::vector<uint64_t> ids;
    ids.reserve(domains.key_by_domain_id.size());
    for (const auto& entry : domains.key_by_domain_id) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids)
        if (domains.resident(id).domain_key() == domain_key) return id;
    return 0;
}

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

// Converts a relation owner into an index for owner_bounds and owner_cell_offsets. It throws
// instead of returning a marker, so callers can use the result directly.
uint32_t field_owner_of_relation(const OwnedTurbidField& field, const TurbidSceneOwner& relation) {
    for (uint32_t k = 0; k < field.owners.size(); ++k) {
        const turbid::TurbidSampleOwner& o = field.owners[k];
        if (o.instance_id == relation.instance_id && o.component_id == relation.component_id &&
            o.medium_id == relation.medium_id)
            return k;
    }
    invalid("Turbid spectral collision owner has no resident field owner");
}

// Whether a bin of the host tree holds leaf area.
struct HostBinPopulated {
    // Borrowed from the field's cell vector, which must outlive this object and not be reallocated
    // during the search.
    const TurbidFieldCell* cells;
    bool operator()(uint32_t cell, uint32_t bin) const { return cells[cell].bins[bin].weight_sum > 0.0; }
};

}  // namespace

// Returns null when the instance has no part, its domain has no field, or the field is of another
// kind, leaving the caller to decide whether that is an error. The pointer refers to storage owned
// by this object.
const OwnedTurbidField* TurbidFieldStorage::observation_field_for_backend_instance(
    const TurbidDomainStorage& domains, const TurbidStateStorage& states, int32_t backend_instance,
    TurbidObservationSourceKind kind) const {
    const TurbidScenePart* part = part_of_instance(domains.relations, backend_instance);
    if (part == nullptr) return nullptr;
    const auto index = by_domain.find(domain_id_of_key(domains, part->domain_key));
    if (index == by_domain.end()) return nullptr;
    const OwnedTurbidField& field = fields.at(index->second);
    // Runs before the kind test, so a field of the wrong kind is resolved too. The result is not
    // needed, since field already refers to the entry.
    resolve(field.token, domains, states);
    return field.observation_kind == kind ? &field : nullptr;
}

// Turns the null result into an exception, as a collision needs a value. Each call repeats the
// instance and domain search; a caller that already holds the field can avoid that by using
// spectral_value_of directly.
float TurbidFieldStorage::lookup_spectral_backend_instance(const TurbidDomainStorage& domains,
                                                           const TurbidStateStorage& states, int32_t backend_instance,
                                                           const float* position, const float* normal,
                                                           TurbidObservationSourceKind kind, uint64_t band,
                                                           bool back) const {
    const OwnedTurbidField* field = observation_field_for_backend_instance(domains, states, backend_instance, kind);
    if (field == nullptr) invalid("Turbid collision has no compatible resident spectral source");
    return spectral_value_of(*field, domains, backend_instance, position, normal, band, back, float2{0.0f, 0.0f});
}

// Finds the owner from the hit instance instead of testing the point against part surfaces, then
// reads one float from the front or back spectrum. The instance must belong to the field's domain,
// or no field owner will match.
float TurbidFieldStorage::spectral_value_of(const OwnedTurbidField& field, const TurbidDomainStorage& domains,
                                            int32_t backend_instance, const float* position, const float* normal,
                                            uint64_t band, bool back, const float2& period) const {
    const uint64_t bands = field.observation_wavelengths.size();
    // Without this check a band past the end would land in the next bin's values, which the size
    // check further down would not notice. A field with no wavelengths rejects every band.
    if (band >= bands) invalid("Turbid collision has no compatible resident spectral source");
    const TurbidSceneRelations& r = domains.relations;
    const TurbidScenePart* part = part_of_instance(r, backend_instance);
    // A missing part is mapped to the end iterator, so one test below covers both an unknown
    // instance and a part whose owner is absent.
    const auto relation = part == nullptr ? r.owners.end()
                                          : std::find_if(r.owners.begin(), r.owners.end(), [&](const TurbidSceneOwner& o) {
                                                return o.owner_id == part->owner_id;
                                            });
    if (relation == r.owners.end()) invalid("Turbid spectral collision has no authoritative transport part");
    const uint32_t owner = field_owner_of_relation(field, *relation);

    const TurbidFieldOwnerBounds& b = field.owner_bounds.at(owner);
    const TurbidObservationSlot slot =
        turbid_observation_slot(field.cells.data(), field.owner_cell_offsets.at(owner),
                                field.owner_cell_offsets.at(owner + 1), b.bounds_min, b.bounds_max, period, position,
                                normal, HostBinPopulated{field.cells.data()});
    // The status must be examined before slot.cell and slot.bin are used as indices.
    if (slot.status == TurbidSlotStatus::zero_normal) invalid("Turbid field lookup normal is zero");
    if (slot.status == TurbidSlotStatus::no_populated_bin) invalid("Turbid spectral field has no populated orientation");
    const std::vector<float>& spectrum = back ? field.spectral_source_back : field.spectral_source_front;
    // Bands are contiguous within a bin, and bins within a cell. With 4 bands, cell 0, bin 5, band
    // 2 is element 4 x 5 + 2 = 22. The cell is widened first so the product is formed in 64 bits.
    const uint64_t at = bands * (uint64_t{slot.cell} * kTurbidFieldBinCount + slot.bin) + band;
    // The size test comes first so that the element is read only when it exists. The negated
    // comparison with the largest finite float rejects NaN as well as both infinities. This is a
    // runtime_error because the stored data is at fault, not the query's arguments.
    if (at >= spectrum.size() || !(std::fabs(spectrum[at]) <= 3.4028235e38f))
        throw std::runtime_error("Turbid resident spectral source is unavailable");
    return spectrum[at];
}

}  // namespace qaro::backend
