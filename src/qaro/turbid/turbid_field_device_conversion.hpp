#pragma once
// Host field records as the GPU backends upload them: one device cell per host
// cell (path, parent, owner, depth, sample count as they are) and each owner's
// bounds widened to 32 bytes with zero padding.
#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_storage.hpp"

namespace qaro::backend {

inline DeviceTurbidFieldCell to_device_cell(const TurbidFieldCell& c) {
    DeviceTurbidFieldCell d;
    d.path = c.path;
    d.parent_index = c.parent_index;
    d.owner_index = c.owner_index;
    d.depth = c.depth;
    d.sample_count = c.sample_count;
    return d;
}

inline DeviceTurbidFieldBounds to_device_bounds(const TurbidFieldOwnerBounds& b) {
    DeviceTurbidFieldBounds d;
    d.lower[0] = b.bounds_min.x, d.lower[1] = b.bounds_min.y, d.lower[2] = b.bounds_min.z;
    d.upper[0] = b.bounds_max.x, d.upper[1] = b.bounds_max.y, d.upper[2] = b.bounds_max.z;
    return d;
}

}  // namespace qaro::backend
