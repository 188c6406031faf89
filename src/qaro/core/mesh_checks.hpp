#pragma once
// Checks every scene manager applies to the meshes and instances it is given.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_checks.hpp"
#include "core/vec.hpp"

namespace qaro::backend {

// At least one vertex and one triangle, normals empty or one per vertex, finite
// bounded coordinates, every triangle index inside the vertex list (the first
// bad triangle is named).
inline void validate_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                          const std::vector<int3>& triangles) {
    if (vertices.empty()) throw std::invalid_argument("mesh must contain at least one vertex");
    if (triangles.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!normals.empty() && normals.size() != vertices.size())
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    static_assert(sizeof(float3) == 3 * sizeof(float), "float3 packs three floats");
    require_bounded_values(&vertices[0].x, 3 * vertices.size(), "vertices");
    if (!normals.empty()) require_bounded_values(&normals[0].x, 3 * normals.size(), "normals");
    const long long n = static_cast<long long>(vertices.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const int3& t = triangles[i];
        if (t.x < 0 || t.y < 0 || t.z < 0 || t.x >= n || t.y >= n || t.z >= n)
            throw std::invalid_argument("mesh triangle " + std::to_string(i) +
                                        " references a vertex outside the vertex buffer");
    }
}

// The uniform scale of an instance placed by position and scale.
inline void require_instance_scale(float scale) {
    if (!(is_bounded(scale) && std::fabs(scale) * kMaxInverseScale >= 0.999999f))
        throw std::invalid_argument("scale must be finite with a magnitude between 1e-5 and 1e9");
}

inline void require_mesh_id(int mesh_id, size_t mesh_count) {
    if (mesh_id < 0 || static_cast<size_t>(mesh_id) >= mesh_count)
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
}

}  // namespace qaro::backend
