#include "embree/periodic_images.hpp"

#include <algorithm>
#include <vector>

#include "core/periodic_images.hpp"
#include "core/scene_bounds.hpp"
#include "core/shared/periodic_tile.h"
#include "core/transform.hpp"
#include "embree/media_traversal.hpp"

namespace qaro::embree {
namespace {

void attach_image(EmbreeSceneManager& scene, const backend::PeriodicImage& image, unsigned id) {
    const EmbreeInstance& inst = scene.instances[static_cast<size_t>(image.instance)];
    float moved[12], m[16];
    backend::translated_transform(inst.transform, image.dx, image.dy, moved);
    to_column_major_4x4(moved, m);
    RTCGeometry g = rtcNewGeometry(scene.device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, scene.mesh_scenes[static_cast<size_t>(inst.mesh_id)]);
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
    rtcCommitGeometry(g);
    rtcAttachGeometryByID(scene.scene, g, id);
    rtcReleaseGeometry(g);
}

}  // namespace

void place_periodic_images(EmbreeSceneManager& scene) {
    if (scene.scene == nullptr) return;
    // Planned first: a refused plan leaves the images as they were.
    std::vector<backend::PeriodicImage> plan;
    if (scene_repeats(scene))
        plan = backend::plan_periodic_images(
            backend::instance_world_boxes(scene.instances, scene.meshes, scene.instance_info.size()),
            scene.turbid_domains.relations.parts, scene.scene_x_size, scene.scene_y_size);
    const unsigned base = static_cast<unsigned>(scene.instance_info.size());
    for (size_t k = 0; k < scene.image_owners.size(); ++k) rtcDetachGeometry(scene.scene, base + static_cast<unsigned>(k));
    scene.image_owners.clear();
    for (const backend::PeriodicImage& image : plan) {
        attach_image(scene, image, base + static_cast<unsigned>(scene.image_owners.size()));
        scene.image_owners.push_back(image.instance);
    }
}

HitRecord trace_in_tile(const EmbreeSceneManager& scene, const StraightRay& ray, float tmax, int32_t wraps_done) {
    if (!scene_repeats(scene)) return scene.trace_straight(ray, tmax);
    const auto [t, axis] = ray_tile_exit(scene, ray);
    const float limit =
        shared::tile_segment_end(float2{t, static_cast<float>(axis)}, wraps_done < scene.repetitions, tmax);
    HitRecord hit = scene.trace_straight(ray, limit);
    if (!hit.hit) hit.t = tmax;
    return hit;
}

bool next_tile_wrap(const EmbreeSceneManager& scene, const StraightRay& ray, int32_t wraps_done, TileWrap& out) {
    if (!scene_repeats(scene) || wraps_done >= scene.repetitions) return false;
    const auto [t, axis] = ray_tile_exit(scene, ray);
    if (axis < 0) return false;
    out.distance = t;
    out.ray = wrapped_ray(scene, ray, t, axis);
    return true;
}

float3 into_tile(const EmbreeSceneManager& scene, const float3& p) {
    return scene_repeats(scene) ? shared::shifted_into_tile(p, scene.scene_x_size, scene.scene_y_size) : p;
}

StraightRay ray_into_tile(const EmbreeSceneManager& scene, const StraightRay& ray) {
    const float3 p = into_tile(scene, ray.start);
    if (p.x == ray.start.x && p.y == ray.start.y) return ray;
    return shared::straight_ray_moved(ray, p, true, scene.surface_window());
}

HitRecord trace_periodic(const EmbreeSceneManager& scene, StraightRay ray) {
    ray = ray_into_tile(scene, ray);
    for (int32_t wraps = 0;; ++wraps) {
        const HitRecord hit = trace_in_tile(scene, ray, kUnlimitedDistance, wraps);
        TileWrap wrap;
        if (hit.hit || !next_tile_wrap(scene, ray, wraps, wrap)) return hit;
        ray = wrap.ray;
    }
}

}  // namespace qaro::embree
