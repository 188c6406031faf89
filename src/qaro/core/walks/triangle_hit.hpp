#pragma once
// Completing a triangle hit: what a ray tracer reports (distance, triangle,
// barycentrics, instance) turned into the hit record the walks read. Every
// tracer completes its hits here, so a hit reads the same on every backend.
#include <cstdint>

#include "core/scene_records.hpp"
#include "core/transform.hpp"
#include "core/vec.hpp"

namespace qaro::walks {

// A triangle hit as the tracer saw it, in the hit instance's own frame.
struct TriangleHit {
    float t = 0.0f;
    float u = 0.0f, v = 0.0f;   // barycentric weights of vertices 1 and 2
    float3 object_normal{};     // geometric normal, any length, winding (v1 - v0) x (v2 - v0)
    const float* transform = nullptr;        // the instance's row-major 3 x 4 object-to-world
    const NormalMatrix* normal_matrix = nullptr;  // the transform's, when the scene keeps it
    const float3* vertex_normals = nullptr;  // shading normals of vertices 0, 1, 2, or null
    int32_t material_id = -1;
    int32_t primitive_id = -1;         // triangle within the mesh
    int32_t global_primitive_id = -1;  // triangle within the scene, -1 when unknown
    int32_t instance_id = -1;        // the user's instance, which a periodic image answers as
    uint32_t traced_instance = 0xFFFFFFFFu;  // the acceleration-structure instance met
};

// The hit record: position on the ray, world normals facing the arriving ray
// (the shading normal turned to the geometric normal's side), the side met.
QARO_HD backend::RayHit complete_triangle_hit(const float3& origin, const float3& direction, const TriangleHit& in) {
    backend::RayHit h;
    h.hit = true;
    h.t = in.t;
    h.position = origin + in.t * direction;
    h.material_id = in.material_id;
    h.primitive_id = in.primitive_id;
    h.global_primitive_id = in.global_primitive_id;
    h.instance_id = in.instance_id;
    h.traced_instance = in.traced_instance;
    const NormalMatrix nm = in.normal_matrix != nullptr ? *in.normal_matrix : normal_matrix(in.transform);
    float3 ng = normalize(transform_normal(nm, in.object_normal));
    float3 ns = ng;
    if (in.vertex_normals != nullptr) {
        const float w = 1.0f - in.u - in.v;
        const float3 a = in.vertex_normals[0], b = in.vertex_normals[1], c = in.vertex_normals[2];
        const float3 n{w * a.x + in.u * b.x + in.v * c.x, w * a.y + in.u * b.y + in.v * c.y,
                       w * a.z + in.u * b.z + in.v * c.z};
        ns = normalize(transform_normal(nm, n));
    }
    h.is_back_face = dot(direction, ng) > 0.0f;
    if (h.is_back_face) ng = -ng;
    if (dot(ng, ns) < 0.0f) ns = -ns;
    h.normal = ns;
    h.geometric_normal = ng;
    return h;
}

}  // namespace qaro::walks
