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

// `Mesh` has vertices, triangles and material_id; `Instance` has mesh_id and a
// row-major 3 x 4 transform. A degenerate triangle gets area 0 and normal (0, 0, 1).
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
            p.v0 = transform_point(inst.transform, mesh.vertices[tri.x]);
            p.v1 = transform_point(inst.transform, mesh.vertices[tri.y]);
            p.v2 = transform_point(inst.transform, mesh.vertices[tri.z]);
            const float3 e = cross(p.v1 - p.v0, p.v2 - p.v0);
            const float len = length(e);
            p.normal = len > 1e-20f ? e * (1.0f / len) : float3{0.0f, 0.0f, 1.0f};
            p.area = 0.5f * len;
            p.material_id = mesh.material_id;
            p.instance_id = static_cast<int32_t>(i);
            p.primitive_id = static_cast<int32_t>(t);
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace qaro::backend
