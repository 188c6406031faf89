#pragma once
// Completing a triangle hit: what a ray tracer reports (distance, triangle,
// barycentrics, instance) turned into the hit record the walks read. Every
// tracer completes its hits here, so a hit reads the same on every backend.
#include <cstdint>

#include "core/scene_records.hpp"
#include "core/transform.hpp"
#include "core/vec.hpp"

namespace qaro::walks {

// A triangle hit as the tracer saw it: normals in the hit instance's own frame
// under `transform`, or already in world space when `transform` is null (a
// tracer that transforms them where the instance is at hand).
struct TriangleHit {
    float t = 0.0f;
    float u = 0.0f, v = 0.0f;   // barycentric weights of vertices 1 and 2
    float3 object_normal{};     // geometric normal, any length, winding (v1 - v0) x (v2 - v0)
    const float* transform = nullptr;        // the instance's row-major 3 x 4 object-to-world, or null
    const NormalMatrix* normal_matrix = nullptr;  // the transform's, when the scene keeps it
    const float3* vertex_normals = nullptr;  // shading normals of vertices 0, 1, 2, or null
    const float3* shading_normal = nullptr;  // the interpolated shading normal (any length) when
                                             // vertex_normals is null, or null: flat shading
    int32_t material_id = -1;
    int32_t primitive_id = -1;         // triangle within the mesh
    int32_t global_primitive_id = -1;  // triangle within the scene, -1 when unknown
    int32_t instance_id = -1;        // the user's instance, which a periodic image answers as
    uint32_t traced_instance = 0xFFFFFFFFu;  // the acceleration-structure instance met
};

// The shading normal at barycentrics (u, v) of a triangle's vertex normals, any length.
QARO_HD float3 interpolate_normal(const float3* n, float u, float v) {
    const float w = 1.0f - u - v;
    const float3 a = n[0], b = n[1], c = n[2];
    return {w * a.x + u * b.x + v * c.x, w * a.y + u * b.y + v * c.y, w * a.z + u * b.z + v * c.z};
}

// A normal in world space: under the instance's normal matrix, or as given (null).
QARO_HD float3 world_normal(const NormalMatrix* nm, const float3& n) {
    return nm != nullptr ? transform_normal(*nm, n) : n;
}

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
    NormalMatrix formed;
    const NormalMatrix* nm = in.normal_matrix;
    if (nm == nullptr && in.transform != nullptr) {
        formed = normal_matrix(in.transform);
        nm = &formed;
    }
    float3 ng = normalize(world_normal(nm, in.object_normal));
    float3 ns = ng;
    if (in.vertex_normals != nullptr)
        ns = normalize(world_normal(nm, interpolate_normal(in.vertex_normals, in.u, in.v)));
    else if (in.shading_normal != nullptr)
        ns = normalize(world_normal(nm, *in.shading_normal));
    h.is_back_face = dot(direction, ng) > 0.0f;
    if (h.is_back_face) ng = -ng;
    if (dot(ng, ns) < 0.0f) ns = -ns;
    h.normal = ns;
    h.geometric_normal = ng;
    return h;
}

}  // namespace qaro::walks
