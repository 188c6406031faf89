#pragma once
// Which field owner a scene instance holds: one entry per scene instance, the
// owner index of the field owner whose authoritative relation places a part in
// that instance (a later owner overwrites an earlier one), kNoTurbidOwner for
// the rest. Camera programs read it to find the field of a leaf collision.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

// std::runtime_error when an owner has no relation owner with a stable id.
std::vector<uint32_t> turbid_field_instance_map(const OwnedTurbidField& field, const TurbidSceneRelations& relations,
                                                size_t instance_count);

}  // namespace qaro::backend
