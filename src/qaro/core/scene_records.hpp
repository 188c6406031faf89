#pragma once
// Records every scene manager exchanges with its callers: query rays, their
// closest hits, world-space triangles and instance placements.
#include <cstdint>

#include "core/vec.hpp"

namespace qaro::backend {

struct Ray {
    float3 origin{0.0f, 0.0f, 0.0f};
    float t_min = 1e-4f;
    float3 direction{0.0f, 0.0f, 1.0f};
    float t_max = 3.4028235e38f;
    uint32_t mask = 0xFFu;  // not read by the CPU backend
};

// Closest hit of one ray. Both normals face the arriving ray.
struct RayHit {
    float t = 3.4028235e38f;
    float3 position{0.0f, 0.0f, 0.0f};
    float3 normal{0.0f, 0.0f, 1.0f};            // shading normal
    float3 geometric_normal{0.0f, 0.0f, 1.0f};
    int32_t material_id = -1;
    int32_t primitive_id = -1;                   // triangle within the mesh
    int32_t global_primitive_id = -1;            // triangle within the whole scene
    int32_t instance_id = -1;
    uint32_t traced_instance = 0xFFFFFFFFu;      // acceleration-structure instance that answered
    bool hit = false;
    bool is_back_face = false;                   // arrived against the winding normal
};
using HitRecord = RayHit;

// One instanced triangle in world space.
struct PrimitiveGeometry {
    float3 v0{0.0f, 0.0f, 0.0f};
    float3 v1{0.0f, 0.0f, 0.0f};
    float3 v2{0.0f, 0.0f, 0.0f};
    float3 normal{0.0f, 0.0f, 1.0f};
    float area = 0.0f;
    int32_t material_id = -1;
    int32_t instance_id = -1;
    int32_t primitive_id = -1;
};

// Mesh id and row-major 3 x 4 object-to-world transform.
struct SceneInstance {
    int32_t mesh_id = -1;
    float transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

}  // namespace qaro::backend
