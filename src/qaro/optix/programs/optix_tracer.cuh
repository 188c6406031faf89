#pragma once
// The walks' tracer (core/walks/tracer.hpp) over optixTrace, and the hit
// protocol between ray generation and the closest-hit and miss programs.
//
// Each path owns one 64-byte entry of the launch record's `hits` buffer. A
// radiance ray carries the entry's address in its two payload values; the
// closest-hit program writes only what was hit (distance, instance, triangle,
// barycentrics, side, the mesh's hit-group record), the miss program marks a
// miss, and ray generation completes the hit from the scene record and the
// mesh record (core/walks/triangle_hit.hpp), as the CPU tracer does. A shadow
// ray carries an occlusion flag that only its miss program clears.
#include <cstdint>

#include "core/scene_records.hpp"
#include "core/walks/tracer.hpp"
#include "core/walks/triangle_hit.hpp"
#include "optix/programs/device_api.cuh"
#include "optix/scene_device_record.hpp"

namespace qaro::optix::programs {

// Ray types: the miss record and the hit record 2 x mesh + type.
enum RayType : unsigned int { kRadianceRay = 0, kShadowRay = 1, kRayTypeCount = 2 };

// One path's entry of the hits buffer.
struct PathHit {
    float t;              // hit distance; the ray's t_max after a miss
    uint32_t instance;    // scene instance (the instance id of the acceleration structure)
    uint32_t primitive;   // triangle within its mesh
    float u, v;           // barycentric weights of vertices 1 and 2
    uint32_t hit_kind;    // the front- or back-face triangle hit kind; 0 after a miss
    uint64_t mesh;        // the hit mesh's HitGroupData (address inside its hit record)
    uint8_t unused[32];
};
static_assert(sizeof(PathHit) == 64, "a path's entry of the hits buffer is 64 bytes");

QARO_DEVICE PathHit* path_hits(uint64_t hits) { return device_array<PathHit>(hits); }

QARO_DEVICE void pack_pointer(const void* p, unsigned int& p0, unsigned int& p1) {
    const uint64_t a = reinterpret_cast<uint64_t>(p);
    p0 = static_cast<unsigned int>(a);
    p1 = static_cast<unsigned int>(a >> 32);
}

// The entry a radiance ray carries (closest-hit and miss programs).
QARO_DEVICE PathHit& payload_path_hit() {
    const uint64_t a = (static_cast<uint64_t>(optixGetPayload_1()) << 32) | optixGetPayload_0();
    return *reinterpret_cast<PathHit*>(a);
}

// Closest-hit program of radiance rays: what was hit, nothing more.
QARO_DEVICE void record_closest_hit() {
    PathHit& e = payload_path_hit();
    const float2 b = optixGetTriangleBarycentrics();
    e.t = optixGetRayTmax();
    e.instance = optixGetInstanceId();
    e.primitive = optixGetPrimitiveIndex();
    e.u = b.x;
    e.v = b.y;
    e.hit_kind = optixGetHitKind();
    e.mesh = static_cast<uint64_t>(optixGetSbtDataPointer());
}

QARO_DEVICE void record_miss(PathHit& e, float t_max) {
    e.t = t_max;
    e.hit_kind = 0;
    e.mesh = 0;
}

// Miss program of radiance rays.
QARO_DEVICE void record_radiance_miss() { record_miss(payload_path_hit(), optixGetRayTmax()); }

// The hit record of a ray whose entry the closest-hit or miss program wrote.
QARO_DEVICE backend::RayHit complete_path_hit(const SceneData& scene, const backend::Ray& ray, const PathHit& e) {
    if (e.hit_kind == 0 || e.mesh == 0 || e.instance >= scene.lookup_instance_count) return walks::missed_ray(ray);
    const HitGroupData& mesh = *device_array<const HitGroupData>(e.mesh);
    const uint32_t* tri = device_array<const uint32_t>(mesh.indices) + 3u * e.primitive;
    const float3* vertices = device_array<const float3>(mesh.vertices);
    const float3 a = vertices[tri[0]], b = vertices[tri[1]], c = vertices[tri[2]];
    walks::TriangleHit hit;
    hit.t = e.t;
    hit.u = e.u;
    hit.v = e.v;
    hit.object_normal = cross(b - a, c - a);
    hit.transform = device_array<const float>(scene.instance_transforms) + 12u * e.instance;
    float3 normals[3];
    if (mesh.normals != 0) {
        const float3* n = device_array<const float3>(mesh.normals);
        normals[0] = n[tri[0]], normals[1] = n[tri[1]], normals[2] = n[tri[2]];
        hit.vertex_normals = normals;
    }
    hit.material_id = static_cast<int32_t>(mesh.material_id);
    hit.primitive_id = static_cast<int32_t>(e.primitive);
    hit.instance_id = static_cast<int32_t>(e.instance);
    hit.traced_instance = e.instance;
    if (scene.instance_prim_offsets != 0)
        hit.global_primitive_id =
            static_cast<int32_t>(device_array<const uint32_t>(scene.instance_prim_offsets)[e.instance] + e.primitive);
    return walks::complete_triangle_hit(ray.origin, ray.direction, hit);
}

class OptixTracer {
public:
    // `entry` is the path's entry of the hits buffer.
    QARO_DEVICE OptixTracer(const SceneData& scene, PathHit& entry) : scene_(&scene), entry_(&entry) {}

    QARO_DEVICE backend::RayHit closest_hit(const backend::Ray& ray) const {
        if (!walks::traceable_ray(ray)) return walks::missed_ray(ray);
        unsigned int p0 = 0, p1 = 0;
        pack_pointer(entry_, p0, p1);
        optixTrace(scene_->ias_handle, ray.origin, ray.direction, ray.t_min, ray.t_max, 0.0f,
                   OptixVisibilityMask(255), OPTIX_RAY_FLAG_DISABLE_ANYHIT, kRadianceRay, kRayTypeCount,
                   kRadianceRay, p0, p1);
        return complete_path_hit(*scene_, ray, *entry_);
    }

    QARO_DEVICE bool occluded(const backend::Ray& ray) const {
        if (!walks::traceable_ray(ray)) return false;
        unsigned int occluded = 1, unused = 0;
        optixTrace(scene_->ias_handle, ray.origin, ray.direction, ray.t_min, ray.t_max, 0.0f,
                   OptixVisibilityMask(255),
                   OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT | OPTIX_RAY_FLAG_DISABLE_ANYHIT |
                       OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
                   kShadowRay, kRayTypeCount, kShadowRay, occluded, unused);
        return occluded != 0;
    }

    QARO_DEVICE walks::PeriodicTile tile() const {
        return {scene_->scene_x_size, scene_->scene_y_size, scene_->num_repetitions};
    }

private:
    const SceneData* scene_;
    PathHit* entry_;
};

static_assert(walks::is_tracer<OptixTracer>::value, "OptixTracer is a tracer");

}  // namespace qaro::optix::programs
