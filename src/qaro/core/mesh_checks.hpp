#pragma once
// Checks every scene manager applies to the meshes and instances it is given.
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_checks.hpp"
#include "core/scene_bounds.hpp"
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

// The transform of an instance placed by position and uniform scale, each argument checked.
inline std::array<float, 12> instance_position_transform(float x, float y, float z, float scale) {
    require_bounded(x, "x");
    require_bounded(y, "y");
    require_bounded(z, "z");
    require_instance_scale(scale);
    return {scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
}

// An instance transform that is valid (bounded, invertible within the inverse
// bound) and places every corner of its mesh's vertex box within the coordinate
// bound, so that all placed geometry, and every hit point, stays inside it.
inline void require_placement(const Bounds3& mesh_box, const float* transform, const char* name) {
    require_transform(transform, name);
    Bounds3 world;
    widen_by_transformed_box(world, mesh_box, transform);
    if (!(is_bounded(world.lo.x) && is_bounded(world.lo.y) && is_bounded(world.lo.z) && is_bounded(world.hi.x) &&
          is_bounded(world.hi.y) && is_bounded(world.hi.z)))
        throw std::invalid_argument(std::string(name) +
                                    " places the mesh beyond 1e9 in some coordinate; keep placed geometry within "
                                    "1e9 of the origin");
}

inline void require_mesh_id(int mesh_id, size_t mesh_count) {
    if (mesh_id < 0 || static_cast<size_t>(mesh_id) >= mesh_count)
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
}

}  // namespace qaro::backend
