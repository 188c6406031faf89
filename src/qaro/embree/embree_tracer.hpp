#pragma once
// The walks' tracer (core/walks/tracer.hpp) over the CPU scene: one
// rtcIntersect1 or rtcOccluded1 per query on the committed Embree scene (a
// straight ray's through the filter of its rule), safe from many threads at
// once; and the SceneView of the CPU scene.
#include "core/walks/tracer.hpp"
#include "core/walks/scene_view.hpp"
#include "core/walks/triangle_hit.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/periodic_images.hpp"

namespace qaro::embree {

// Embree's form of a query ray; every mask bit set, no hit yet.
inline RTCRayHit embree_ray_hit(const backend::Ray& ray) {
    RTCRayHit rh;
    rh.ray.org_x = ray.origin.x, rh.ray.org_y = ray.origin.y, rh.ray.org_z = ray.origin.z;
    rh.ray.tnear = ray.t_min;
    rh.ray.dir_x = ray.direction.x, rh.ray.dir_y = ray.direction.y, rh.ray.dir_z = ray.direction.z;
    rh.ray.time = 0.0f;
    rh.ray.tfar = ray.t_max;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

// The hit record of Embree's hit `rh` of the ray (origin, direction) on the CPU scene.
inline backend::RayHit complete_embree_hit(const EmbreeSceneManager& scene, const RTCRayHit& rh, const float3& origin,
                                           const float3& direction) {
    static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const unsigned i = user_instance_of(scene, hit_instance_id(rh));
    walks::TriangleHit hit;
    hit.t = rh.ray.tfar;
    hit.u = rh.hit.u;
    hit.v = rh.hit.v;
    hit.object_normal = {rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z};
    hit.primitive_id = static_cast<int32_t>(rh.hit.primID);
    hit.traced_instance = hit_instance_id(rh);
    float3 normals[3];
    if (i < scene.instance_info.size()) {
        const EmbreeSceneManager::InstanceInfo& info = scene.instance_info[i];
        hit.material_id = info.material_id;
        hit.global_primitive_id = info.first_primitive + hit.primitive_id;
        hit.instance_id = static_cast<int32_t>(i);
        hit.normal_matrix = &info.normal_matrix;
        if (info.vertex_normals != nullptr) {  // Embree's primID lies within the instanced mesh
            const int3 tri = info.triangles[rh.hit.primID];
            const float3* n = info.vertex_normals;
            normals[0] = n[tri.x], normals[1] = n[tri.y], normals[2] = n[tri.z];
            hit.vertex_normals = normals;
        }
    } else {
        // An instance the scene does not know: flat, under its own transform if any.
        hit.transform = i < scene.instances.size() ? scene.instances[i].transform : kIdentity;
    }
    return walks::complete_triangle_hit(origin, direction, hit);
}

// Holds the scene's tile and window as they were when it was made: a run's
// walks ask for them at every ray, and the scene does not change during a run.
// With `watertight` (the top level of a WatertightScene of the scene), straight
// rays that pass through an edge two triangles share still meet them.
class EmbreeTracer {
public:
    explicit EmbreeTracer(const EmbreeSceneManager& scene, RTCScene watertight = nullptr)
        : scene_(scene),
          tile_{scene.scene_x_size, scene.scene_y_size, scene.repetitions},
          window_(scene.surface_window()),
          watertight_(watertight) {}

    backend::RayHit closest_hit(const backend::Ray& ray) const {
        if (!walks::traceable_ray(ray)) return walks::missed_ray(ray);
        RTCRayHit rh = embree_ray_hit(ray);
        rtc_intersect1(scene_.scene, rh);
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return walks::missed_ray(ray);
        return complete_embree_hit(scene_, rh, ray.origin, ray.direction);
    }

    bool occluded(const backend::Ray& ray) const {
        if (!walks::traceable_ray(ray)) return false;
        RTCRayHit rh = embree_ray_hit(ray);
        rtc_occluded1(scene_.scene, rh.ray);
        return rh.ray.tfar < 0.0f;
    }

    backend::RayHit trace(const StraightRay& ray, float t_max) const {
        return watertight_ != nullptr ? scene_.trace_straight_watertight(ray, t_max, watertight_)
                                      : scene_.trace_straight(ray, t_max);
    }

    bool occluded(const StraightRay& ray, float t_max) const { return scene_.occluded_straight(ray, t_max); }

    walks::PeriodicTile tile() const { return tile_; }

    float window() const { return window_; }

private:
    const EmbreeSceneManager& scene_;
    walks::PeriodicTile tile_;
    float window_;
    RTCScene watertight_;
};

static_assert(walks::is_tracer<EmbreeTracer>::value, "EmbreeTracer is a tracer");

// What the walks read of the CPU scene, pointing into its vectors: valid while
// the scene's optical description and geometry stay as they are.
inline walks::SceneView scene_view(const EmbreeSceneManager& scene) {
    walks::SceneView v;
    v.materials = scene.materials.data();
    v.material_count = static_cast<int32_t>(scene.materials.size());
    v.spectral_params = scene.spectral_params.data();
    v.band_count = scene.n_bands;
    v.sun_direction = scene.emitter.direction;
    v.sun_spectral_offset = scene.emitter.spectral_offset;
    v.sky = scene.sky_selection();
    v.media = scene.optical_media.data();
    v.media_count = static_cast<int32_t>(scene.optical_media.size());
    v.material_medium_ids = scene.material_medium_ids().data();
    v.material_medium_count = static_cast<int32_t>(scene.material_medium_ids().size());
    v.bounds_min = {scene.min_x, scene.min_y, scene.min_height()};
    v.bounds_max = {scene.max_x, scene.max_y, scene.max_height()};
    v.media_inside_boundaries = scene.media_inside_boundaries();
    v.tile = {scene.scene_x_size, scene.scene_y_size, scene.repetitions};
    v.window = scene.surface_window();
    return v;
}

}  // namespace qaro::embree
