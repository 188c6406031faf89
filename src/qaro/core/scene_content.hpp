#pragma once
// Checks every scene manager makes on the meshes and instances it is given, with
// the messages all three backends share, and the append of placed instances.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/vec.hpp"

namespace qaro::backend {

inline void validate_mesh_geometry(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                   const std::vector<int3>& triangles) {
    if (vertices.empty()) throw std::invalid_argument("mesh must contain at least one vertex");
    if (triangles.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!normals.empty() && normals.size() != vertices.size())
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    const long long n = static_cast<long long>(vertices.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const int3& t = triangles[i];
        if (t.x < 0 || t.y < 0 || t.z < 0 || t.x >= n || t.y >= n || t.z >= n)
            throw std::invalid_argument("mesh triangle " + std::to_string(i) +
                                        " references a vertex outside the vertex buffer");
    }
}

inline size_t validate_instance_mesh_id(int mesh_id, size_t mesh_count) {
    if (mesh_id < 0 || static_cast<size_t>(mesh_id) >= mesh_count)
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    return static_cast<size_t>(mesh_id);
}

// Appends `count` instances of `mesh_id`, the k-th with the row-major 3 x 4
// object-to-world transform at transforms[12 k]; the instance record needs only
// `mesh_id` and `transform[12]`.
template <typename Instance>
void append_instances(std::vector<Instance>& instances, int mesh_id, const float* transforms, size_t count) {
    instances.reserve(instances.size() + count);
    for (size_t k = 0; k < count; ++k) {
        Instance inst;
        inst.mesh_id = mesh_id;
        std::copy(transforms + 12 * k, transforms + 12 * (k + 1), inst.transform);
        instances.push_back(inst);
    }
}

}  // namespace qaro::backend
