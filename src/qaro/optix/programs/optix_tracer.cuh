#pragma once
// The walks' tracer (core/walks/tracer.hpp) over optixTrace, and the hit
// protocol between ray generation and the closest-hit and miss programs.
//
// Each path owns one 64-byte entry of the launch record's `hits` buffer. A
// radiance ray carries the entry's address in its two payload values; the
// closest-hit program writes what was hit (distance, instance, triangle,
// barycentrics, side, the mesh's hit-group record) and the normals in world
// space, since only it sees the instance's transform; the miss program marks a
// miss, and ray generation completes the hit (core/walks/triangle_hit.hpp) as
// the CPU tracer does. A shadow ray carries an occlusion flag that only its
// miss program clears.
//
// A straight ray (core/shared/straight_ray.h) refuses some surfaces: the one
// it leaves, opaque ones within its window, instances met at the distance it
// stands at (or within the tie width of it). With no any-hit programs the
// tracer traces again past a refused candidate; a candidate of the other
// facing at exactly the refused distance (a medium standing on the ground, two
// volumes sharing a face) is looked for first with the refused facing culled.
// Queries start at 0, so candidates tied before the distance met last are
// among those traced.
#include <cstdint>

#include "core/scene_records.hpp"
#include "core/emitter.hpp"
#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/walks/scene_view.hpp"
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
    uint32_t instance;    // user instance (the instance id a periodic image answers as)
    uint32_t primitive;   // triangle within its mesh
    float u, v;           // barycentric weights of vertices 1 and 2
    uint32_t hit_kind;    // the front- or back-face triangle hit kind; 0 after a miss
    uint64_t mesh;        // the hit mesh's HitGroupData (address inside its hit record)
    uint32_t traced;      // the acceleration-structure instance met (its index in the build input)
    float3 normal;        // world geometric normal, any length, of the winding (v1 - v0) x (v2 - v0)
    float3 shading;       // world shading normal, any length, when `shaded`
    uint32_t shaded;      // whether the mesh has vertex normals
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

// The world normals of the hit triangle `e.primitive` of `mesh` at (e.u, e.v).
QARO_DEVICE void record_world_normals(PathHit& e, const HitGroupData& mesh) {
    e.normal = float3{0.0f, 0.0f, 0.0f};
    e.shaded = 0;
    if (mesh.indices == 0 || mesh.vertices == 0) return;
    const uint32_t* tri = device_array<const uint32_t>(mesh.indices) + 3u * e.primitive;
    const float3* v = device_array<const float3>(mesh.vertices);
    const float3 a = v[tri[0]], b = v[tri[1]], c = v[tri[2]];
    e.normal = optixTransformNormalFromObjectToWorldSpace(cross(b - a, c - a));
    if (mesh.normals == 0) return;
    const float3* n = device_array<const float3>(mesh.normals);
    const float3 vertex_normals[3] = {n[tri[0]], n[tri[1]], n[tri[2]]};
    e.shading = optixTransformNormalFromObjectToWorldSpace(walks::interpolate_normal(vertex_normals, e.u, e.v));
    e.shaded = 1;
}

// Closest-hit program of radiance rays: what was hit and its world normals.
QARO_DEVICE void record_closest_hit() {
    PathHit& e = payload_path_hit();
    const float2 b = optixGetTriangleBarycentrics();
    e.t = optixGetRayTmax();
    e.instance = optixGetInstanceId();
    e.traced = optixGetInstanceIndex();
    e.primitive = optixGetPrimitiveIndex();
    e.u = b.x;
    e.v = b.y;
    e.hit_kind = optixGetHitKind();
    e.mesh = static_cast<uint64_t>(optixGetSbtDataPointer());
    record_world_normals(e, *device_array<const HitGroupData>(e.mesh));
}

QARO_DEVICE void record_miss(PathHit& e, float t_max) {
    e.t = t_max;
    e.hit_kind = 0;
    e.mesh = 0;
}

// Miss program of radiance rays.
QARO_DEVICE void record_radiance_miss() { record_miss(payload_path_hit(), optixGetRayTmax()); }

// The hit record of a ray whose entry the closest-hit or miss program wrote.
// The scene-wide triangle id needs the instance tables, which only some runs
// upload: -1 without them.
QARO_DEVICE backend::RayHit complete_path_hit(const SceneData& scene, const backend::Ray& ray, const PathHit& e) {
    if (e.hit_kind == 0 || e.mesh == 0) return walks::missed_ray(ray);
    const HitGroupData& mesh = *device_array<const HitGroupData>(e.mesh);
    walks::TriangleHit hit;
    hit.t = e.t;
    hit.u = e.u;
    hit.v = e.v;
    hit.object_normal = e.normal;  // already in world space: no transform
    if (e.shaded != 0) hit.shading_normal = &e.shading;
    hit.material_id = static_cast<int32_t>(mesh.material_id);
    hit.primitive_id = static_cast<int32_t>(e.primitive);
    hit.instance_id = static_cast<int32_t>(e.instance);
    hit.traced_instance = e.traced;
    if (scene.instance_prim_offsets != 0 && e.instance < scene.lookup_instance_count)
        hit.global_primitive_id =
            static_cast<int32_t>(device_array<const uint32_t>(scene.instance_prim_offsets)[e.instance] + e.primitive);
    return walks::complete_triangle_hit(ray.origin, ray.direction, hit);
}

// Whether the mesh a closest-hit program wrote bounds a medium (its material maps to one).
QARO_DEVICE bool path_hit_bounds_medium(const SceneData& scene, const PathHit& e) {
    if (scene.material_medium_ids == 0 || e.mesh == 0) return false;
    const uint32_t material = device_array<const HitGroupData>(e.mesh)->material_id;
    return material < scene.num_materials && device_array<const int32_t>(scene.material_medium_ids)[material] >= 0;
}

// Whether the straight ray may meet the candidate a closest-hit program wrote,
// at the distance it counts at (`tie` from shared::straight_ray_tie).
QARO_DEVICE bool straight_ray_admits_hit(const SceneData& scene, const shared::StraightRay& ray, float tie,
                                         const PathHit& e) {
    const float t = shared::straight_ray_tied_distance(ray, e.t, tie);
    return shared::straight_ray_admits(ray, t, e.traced, e.primitive) &&
           (!shared::straight_ray_boundaries_only(ray, t) || path_hit_bounds_medium(scene, e));
}

// Traces of one straight-ray query; past them the query reports a miss.
constexpr int kStraightRayTraces = 64;

// The scene's surface window (core/straight_rays.hpp), from the scene record's bounds and tile.
QARO_DEVICE float scene_window(const SceneData& scene) {
    const float3 lo = scene.bounds_min, hi = scene.bounds_max;
    float scale = fmaxf(fabsf(scene.scene_x_size), fabsf(scene.scene_y_size));
    const float v[6] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
    for (int k = 0; k < 6; ++k) scale = fmaxf(scale, fabsf(v[k]));
    return shared::surface_window(scale);
}

class OptixTracer {
public:
    // `entry` is the path's entry of the hits buffer.
    QARO_DEVICE OptixTracer(const SceneData& scene, PathHit& entry) : scene_(&scene), entry_(&entry) {}

    QARO_DEVICE backend::RayHit closest_hit(const backend::Ray& ray) const {
        if (!walks::traceable_ray(ray)) return walks::missed_ray(ray);
        trace_radiance(ray, 0u);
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

    QARO_DEVICE backend::RayHit trace(const shared::StraightRay& ray, float t_max) const {
        backend::Ray query;
        query.origin = ray.origin;
        query.direction = ray.direction;
        query.t_min = 0.0f;
        query.t_max = t_max;
        if (!walks::traceable_ray(query)) return walks::missed_ray(query);
        const float tie = shared::straight_ray_tie(ray, window());
        int traces = 0;
        while (traces < kStraightRayTraces) {
            ++traces;
            trace_radiance(query, 0u);
            if (entry_->hit_kind == 0) break;
            if (straight_ray_admits_hit(*scene_, ray, tie, *entry_)) return admitted_hit(ray, tie, query);
            // Refused at t: nothing else lies before t, but the other facing may lie at t.
            const float t = entry_->t;
            if (other_facing_up_to(ray, tie, query, t, entry_->hit_kind, traces)) return admitted_hit(ray, tie, query);
            query.t_min = next_float(t);
            if (!(query.t_min <= t_max)) break;
        }
        return walks::missed_ray(query);
    }

    QARO_DEVICE bool occluded(const shared::StraightRay& ray, float t_max) const { return trace(ray, t_max).hit; }

    QARO_DEVICE walks::PeriodicTile tile() const {
        return {scene_->scene_x_size, scene_->scene_y_size, scene_->num_repetitions};
    }

    QARO_DEVICE float window() const { return scene_window(*scene_); }

private:
    QARO_DEVICE static float next_float(float t) { return nextafterf(t, 3.4028235e38f); }

    // The hit record of the admitted candidate in the path's entry, at the distance it counts at.
    QARO_DEVICE backend::RayHit admitted_hit(const shared::StraightRay& ray, float tie,
                                             const backend::Ray& query) const {
        entry_->t = shared::straight_ray_tied_distance(ray, entry_->t, tie);
        return complete_path_hit(*scene_, query, *entry_);
    }

    // Whether an admitted surface facing the ray otherwise than `refused_kind`
    // lies in [query.t_min, t], one float step past t (tracers differ on closed
    // ends), or up to the end of the tie with the distance met last: a tracer's
    // near test is no more exact than its distances, so the trace from past t
    // may miss a face it reports a float step or two beyond t. Refused ones
    // there are passed. The probe reaches a window further, since bounding-box
    // tests near its end are not exact.
    QARO_DEVICE bool other_facing_up_to(const shared::StraightRay& ray, float tie, const backend::Ray& query, float t,
                                        unsigned int refused_kind, int& traces) const {
        const unsigned int cull = refused_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE
                                      ? OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES
                                      : OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;
        const float reach = ray.met_count > 0 ? fmaxf(t, ray.met_t + tie) : t;
        const float end = fminf(next_float(reach), query.t_max);
        backend::Ray probe = query;
        probe.t_max = fminf(reach + window(), query.t_max);
        while (traces < kStraightRayTraces) {
            ++traces;
            trace_radiance(probe, cull);
            if (entry_->hit_kind == 0 || entry_->t > end) return false;
            if (straight_ray_admits_hit(*scene_, ray, tie, *entry_)) return true;
            probe.t_min = next_float(entry_->t);
            if (!(probe.t_min <= end)) return false;
        }
        return false;
    }

    // One radiance trace of `ray` into the path's entry.
    QARO_DEVICE void trace_radiance(const backend::Ray& ray, unsigned int cull) const {
        unsigned int p0 = 0, p1 = 0;
        pack_pointer(entry_, p0, p1);
        optixTrace(scene_->ias_handle, ray.origin, ray.direction, ray.t_min, ray.t_max, 0.0f,
                   OptixVisibilityMask(255), OPTIX_RAY_FLAG_DISABLE_ANYHIT | cull, kRadianceRay, kRayTypeCount,
                   kRadianceRay, p0, p1);
    }

    const SceneData* scene_;
    PathHit* entry_;
};

static_assert(walks::is_tracer<OptixTracer>::value, "OptixTracer is a tracer");

// What the walks read of the scene record.
QARO_DEVICE walks::SceneView scene_view(const SceneData& scene) {
    walks::SceneView v;
    v.materials = device_array<const MaterialData>(scene.materials);
    v.material_count = static_cast<int32_t>(scene.num_materials);
    v.spectral_params = device_array<const float>(scene.spectral_params);
    v.band_count = scene.num_bands;
    if (scene.emitter != 0 && scene.num_emitters > 0) {
        const EmitterData& sun = *device_array<const EmitterData>(scene.emitter);
        v.sun_direction = sun.direction;
        v.sun_spectral_offset = sun.spectral_offset;
    }
    v.sky = {scene.directional_sky_offset, scene.hw_sky_offset, scene.sky_offset, scene.hw_sun_direction};
    v.media = device_array<const OpticalTurbidMediumData>(scene.optical_media);
    v.media_count = static_cast<int32_t>(scene.num_optical_media);
    v.material_medium_ids = device_array<const int32_t>(scene.material_medium_ids);
    v.material_medium_count = scene.material_medium_ids != 0 ? static_cast<int32_t>(scene.num_materials) : 0;
    v.bounds_min = scene.bounds_min;
    v.bounds_max = scene.bounds_max;
    v.media_inside_boundaries = scene.media_inside_boundaries != 0;
    v.tile = {scene.scene_x_size, scene.scene_y_size, scene.num_repetitions};
    v.window = scene_window(scene);
    return v;
}

}  // namespace qaro::optix::programs
