// Closest-hit, occlusion, periodic-tile and per-primitive queries of the CPU scene.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/input_checks.hpp"
#include "core/placed_primitives.hpp"
#include "core/shared/periodic_tile.h"
#include "core/transform.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

RTCRayHit make_rayhit(const float3& origin, const float3& direction, float tmin, float tmax) {
    backend::Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.t_min = tmin;
    ray.t_max = tmax;
    return embree_ray_hit(ray);
}

// Rays the tracer must never see (non-finite or huge components, a zero
// direction, a bad interval) are not traced: they count as leaving the scene.
bool traceable(const float3& origin, const float3& direction, float tmin, float tmax) {
    return backend::is_traceable_ray(origin, direction, tmin, tmax) && !backend::is_zero_vector(direction);
}

}  // namespace

HitRecord EmbreeSceneManager::trace_ray(const float3& origin, const float3& direction, float tmin,
                                        float tmax) const {
    HitRecord h;
    if (!traceable(origin, direction, tmin, tmax)) {
        h.t = tmax;
        return h;
    }
    RTCRayHit rh = make_rayhit(origin, direction, tmin, tmax);
    rtc_intersect1(scene, rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        h.t = tmax;
        return h;
    }
    return complete_embree_hit(*this, rh, origin, direction);
}

bool EmbreeSceneManager::trace_shadow(const float3& origin, const float3& direction, float tmax) const {
    if (!traceable(origin, direction, 1e-4f, tmax)) return false;
    RTCRayHit rh = make_rayhit(origin, direction, 1e-4f, tmax);
    rtc_occluded1(scene, rh.ray);
    return rh.ray.tfar < 0.0f;
}

std::vector<HitRecord> EmbreeSceneManager::trace_closest(const std::vector<Ray>& rays) const {
    if (!built || scene == nullptr) throw std::runtime_error("Embree: build the scene before tracing rays");
    const std::vector<int> offsets = instance_primitive_offsets();
    std::vector<HitRecord> out(rays.size());
    for (size_t k = 0; k < rays.size(); ++k) {
        HitRecord h = trace_ray(rays[k].origin, rays[k].direction, rays[k].t_min, rays[k].t_max);
        if (h.hit && h.instance_id >= 0 && static_cast<size_t>(h.instance_id) < instances.size())
            h.global_primitive_id = offsets[h.instance_id] + h.primitive_id;
        out[k] = h;
    }
    return out;
}

uint32_t EmbreeSceneManager::total_triangles() const {
    uint32_t n = 0;
    for (const EmbreeMesh& m : meshes) n += static_cast<uint32_t>(m.triangles.size());
    return n;
}

uint32_t EmbreeSceneManager::n_primitives() const {
    uint32_t n = 0;
    for (const EmbreeInstance& inst : instances) n += static_cast<uint32_t>(meshes.at(inst.mesh_id).triangles.size());
    return n;
}

std::vector<int> EmbreeSceneManager::instance_triangle_counts() const {
    std::vector<int> counts;
    counts.reserve(instances.size());
    for (const EmbreeInstance& inst : instances) counts.push_back(static_cast<int>(meshes[inst.mesh_id].triangles.size()));
    return counts;
}

std::vector<int> EmbreeSceneManager::instance_primitive_offsets() const {
    std::vector<int> offsets;
    offsets.reserve(instances.size() + 1);
    offsets.push_back(0);
    for (const EmbreeInstance& inst : instances)
        offsets.push_back(offsets.back() + static_cast<int>(meshes.at(inst.mesh_id).triangles.size()));
    return offsets;
}

std::vector<PrimitiveGeometry> EmbreeSceneManager::primitive_geometry() const {
    return backend::placed_primitive_geometry(meshes, instances, n_primitives());
}

std::vector<int> EmbreeSceneManager::primitive_material_ids() const {
    std::vector<int> ids;
    for (const PrimitiveGeometry& p : primitive_geometry()) ids.push_back(p.material_id);
    return ids;
}

std::vector<float> EmbreeSceneManager::primitive_areas() const {
    std::vector<float> areas;
    for (const PrimitiveGeometry& p : primitive_geometry()) areas.push_back(p.area);
    return areas;
}

// Each segment stops at the wall it leaves the tile through (past it lies the
// tile's opposite side, met after the wrap); the last one, once the wraps are
// spent, runs on.
bool sun_occluded_periodic(const EmbreeSceneManager& scene, const float3& direction, float3 origin) {
    const float X = scene.scene_x_size, Y = scene.scene_y_size;
    if (scene.repetitions < 1 || X <= 0.0f || Y <= 0.0f) return scene.trace_shadow(origin, direction, 1e16f);
    origin = shared::shifted_into_tile(origin, X, Y);
    float remaining = 1e16f;
    for (int r = 0;; ++r) {
        const float2 wall = shared::periodic_tile_exit(origin, direction, X, Y);
        const bool wraps = r < scene.repetitions && wall.y >= 0.0f && wall.x < remaining;
        if (scene.trace_shadow(origin, direction, shared::tile_segment_end(wall, wraps, remaining))) return true;
        if (!wraps) return false;
        origin = shared::wrap_to_opposite_wall(origin + wall.x * direction, direction, static_cast<int>(wall.y), X, Y);
        remaining -= wall.x;
    }
}

std::pair<float, int> periodic_tile_exit(const float3& origin, const float3& direction, float scene_x_size,
                                         float scene_y_size) {
    const float2 exit = shared::periodic_tile_exit(origin, direction, scene_x_size, scene_y_size);
    return {exit.x, static_cast<int>(exit.y)};
}

}  // namespace qaro::embree
