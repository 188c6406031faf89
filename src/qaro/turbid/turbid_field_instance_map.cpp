/*
 * Joins owners, relations and parts: a field owner is matched to a scene relation, and that
 * relation's parts name the backend instances that receive the owner's index.
 */
#include "turbid/turbid_field_instance_map.hpp"

#include <stdexcept>

#include "turbid/turbid_device_records.hpp"

namespace qaro::backend {

std::vector<uint32_t> turbid_field_instance_map(const OwnedTurbidField& field, const TurbidSceneRelations& relations,
                                                size_t instance_count) {
    std::vector<uint32_t> map(instance_count, kNoTurbidOwner);
    for (uint32_t j = 0; j < field.owners.size(); ++j) {
        const turbid::TurbidSampleOwner& owner = field.owners[j];
        const TurbidSceneOwner* relation = nullptr;
        // Takes the first match with a nonzero id; the medium is not compared.
        for (const TurbidSceneOwner& o : relations.owners)
            if (o.instance_id == owner.instance_id && o.component_id == owner.component_id && o.owner_id != 0) {
                relation = &o;
                break;
            }
        if (relation == nullptr)
            throw std::runtime_error(
                "Turbid field owner has no authoritative scene relation. No fallback was performed.");
        // Ids outside the map are skipped: with 3 instances, -1 and 3 write nothing. The sign is
        // tested before the cast, which would turn -1 into a huge index.
        for (const TurbidScenePart& part : relations.parts)
            if (part.owner_id == relation->owner_id && part.backend_instance_id >= 0 &&
                static_cast<size_t>(part.backend_instance_id) < instance_count)
                map[static_cast<size_t>(part.backend_instance_id)] = j;
    }
    return map;
}

}  // namespace qaro::backend
