#pragma once
// Appending instances of one mesh from row-major 3 x 4 transforms, shared by the
// scene classes (`Instance` has mesh_id and a 12-float transform).
#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/scene_records.hpp"

namespace qaro::backend {

template <typename Instance>
void append_scene_instances(std::vector<Instance>& instances, int mesh_id, const float* transforms, size_t count) {
    instances.reserve(instances.size() + count);
    for (size_t k = 0; k < count; ++k) {
        Instance inst;
        inst.mesh_id = mesh_id;
        std::copy(transforms + 12 * k, transforms + 12 * (k + 1), inst.transform);
        instances.push_back(inst);
    }
}

}  // namespace qaro::backend
