#pragma once
// The world-space triangles of a placed scene in its one primitive order:
// instances in id order, then their mesh's triangles in mesh order. Shared by
// the scene classes that keep their meshes and instances on the host.
#include <cstddef>
#include <vector>

#include "core/scene_records.hpp"
#include "core/transform.hpp"
#include "core/vec.hpp"

namespace qaro::backend {

// One triangle (object-space vertices a, b, c) placed by a row-major 3 x 4
// transform: world vertices, unit normal and area. A degenerate triangle gets
// area 0 and normal (0, 0, 1).
QARO_HD void place_triangle(const float* transform, const float3& a, const float3& b, const float3& c,
                            PrimitiveGeometry& p) {
    p.v0 = transform_point(transform, a);
    p.v1 = transform_point(transform, b);
    p.v2 = transform_point(transform, c);
    const float3 e = cross(p.v1 - p.v0, p.v2 - p.v0);
    const float len = length(e);
    p.normal = len > 1e-20f ? e * (1.0f / len) : float3{0.0f, 0.0f, 1.0f};
    p.area = 0.5f * len;
}

// `Mesh` has vertices, triangles and material_id; `Instance` has mesh_id and a
// row-major 3 x 4 transform.
template <typename Mesh, typename Instance>
std::vector<PrimitiveGeometry> placed_primitive_geometry(const std::vector<Mesh>& meshes,
                                                         const std::vector<Instance>& instances,
                                                         size_t primitive_count) {
    std::vector<PrimitiveGeometry> out;
    out.reserve(primitive_count);
    for (size_t i = 0; i < instances.size(); ++i) {
        const Instance& inst = instances[i];
        const Mesh& mesh = meshes.at(static_cast<size_t>(inst.mesh_id));
        for (size_t t = 0; t < mesh.triangles.size(); ++t) {
            const int3 tri = mesh.triangles[t];
            PrimitiveGeometry p;
            place_triangle(inst.transform, mesh.vertices[tri.x], mesh.vertices[tri.y], mesh.vertices[tri.z], p);
            p.material_id = mesh.material_id;
            p.instance_id = static_cast<int32_t>(i);
            p.primitive_id = static_cast<int32_t>(t);
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace qaro::backend
