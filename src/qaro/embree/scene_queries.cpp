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
#include "embree/watertight_scene.hpp"
#include "core/walks/tile_walk.hpp"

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

// The query context of a straight ray: the filter refuses the candidates the
// ray may not meet (see core/shared/straight_ray.h).
struct StraightRayContext {
    QueryContext base;
    const StraightRay* ray;
    const EmbreeSceneManager* scene;
    float tie;

    StraightRayContext(const StraightRay& r, const EmbreeSceneManager& s, float tie_width)
        : ray(&r), scene(&s), tie(tie_width) {
        init_query_context(base);
    }
};

void straight_ray_filter(const RTCFilterFunctionNArguments* args) {
    const auto* c = reinterpret_cast<const StraightRayContext*>(args->context);
    for (unsigned k = 0; k < args->N; ++k) {
        if (args->valid[k] == 0) continue;
        const float t = shared::straight_ray_tied_distance(*c->ray, RTCRayN_tfar(args->ray, args->N, k), c->tie);
        const unsigned instance = RTCHitN_instID(args->hit, args->N, k, 0);
        const unsigned primitive = RTCHitN_primID(args->hit, args->N, k);
        if (!shared::straight_ray_admits(*c->ray, t, instance, primitive) ||
            (shared::straight_ray_boundaries_only(*c->ray, t) && !c->scene->instance_bounds_medium(instance)))
            args->valid[k] = 0;
    }
}

// Whether the filter would admit every candidate: Embree reports only hits
// beyond the near distance 0 (its near test is strict), and a ray from a point
// that has met nothing refuses none of those. Such rays skip the filter call per
// candidate and meet the same surfaces.
bool filter_admits_all(const StraightRay& ray) {
    return ray.left_instance == shared::kNoSurface && !(ray.open_t > 0.0f) && ray.met_count == 0 &&
           !(ray.met_t > 0.0f);
}

// Where a straight ray's query may start. In a scene without medium boundaries
// the filter refuses every candidate up to the ray's zone end (the surface it
// leaves, anything within its window, what it met before) but those tied with
// what it met, so the query starts just short of there: Embree then culls what
// lies behind without calling the filter, and meets the same candidates beyond.
// The margin keeps every candidate the filter would admit clear of Embree's own
// near test.
float query_start(const EmbreeSceneManager& scene, const StraightRay& ray, float tie) {
    if (scene.has_medium_boundaries()) return 0.0f;
    const float from =
        ray.met_count > 0 ? shared::straight_ray_tie_start(ray, tie) : shared::straight_ray_zone_end(ray);
    return from * (1.0f - 0x1p-12f);
}

// Whether `rh`, the closest of all candidates from `start` on, is one the
// filter admits at the distance Embree reports: then the filtered query
// returns it too.
bool admitted_closest(const StraightRay& ray, const RTCRayHit& rh, float tie) {
    return rh.ray.tfar > shared::straight_ray_zone_end(ray) &&
           !(hit_instance_id(rh) == ray.left_instance && rh.hit.primID == ray.left_primitive) &&
           (ray.met_count == 0 || rh.ray.tfar > ray.met_t + tie);
}

// The tie width for Embree, 0 for rays that met nothing. Embree's distances of
// coincident faces agree to a small fraction of a float step of the scene's
// largest coordinate, so a sixteenth of the surface window (four float steps
// there) holds them with a wide margin, and leaves of one crown farther apart
// than that stay two leaves; the width of GPU tracers (straight_ray_tie), whose
// distances agree less well, would count them as one.
float tie_width(const EmbreeSceneManager& scene, const StraightRay& ray) {
    return ray.met_count > 0 ? scene.surface_window() * 0x1p-4f : 0.0f;
}

// The nearest surface a straight ray may meet before query distance tmax in
// `top` (the scene's top level or a twin of it).
HitRecord trace_straight_in(const EmbreeSceneManager& s, RTCScene top, const StraightRay& ray, float tmax) {
    HitRecord h;
    h.t = tmax;
    if (!traceable(ray.origin, ray.direction, 0.0f, tmax)) return h;
    const bool filtered = !filter_admits_all(ray);
    const float tie = filtered ? tie_width(s, ray) : 0.0f;
    const float start = filtered ? query_start(s, ray, tie) : 0.0f;
    RTCRayHit rh = make_rayhit(ray.origin, ray.direction, start, tmax);
    // Without the filter first where nothing before `start` needs it: the
    // closest hit stands unless the filter would refuse it.
    bool answered = !filtered || start > 0.0f;
    if (answered) {
        rtc_intersect1(top, rh);
        answered = !filtered || rh.hit.geomID == RTC_INVALID_GEOMETRY_ID || admitted_closest(ray, rh, tie);
    }
    if (!answered) {
        rh = make_rayhit(ray.origin, ray.direction, start, tmax);
        StraightRayContext context(ray, s, tie);
        rtc_intersect1_filtered(top, rh, context.base, straight_ray_filter);
        rh.ray.tfar = shared::straight_ray_tied_distance(ray, rh.ray.tfar, tie);  // where the filter counted it
    }
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return h;
    return complete_embree_hit(s, rh, ray.origin, ray.direction);
}

bool occluded_straight_in(const EmbreeSceneManager& s, RTCScene top, const StraightRay& ray, float tmax) {
    if (!traceable(ray.origin, ray.direction, 0.0f, tmax)) return false;
    const bool filtered = !filter_admits_all(ray);
    const float tie = filtered ? tie_width(s, ray) : 0.0f;
    RTCRayHit rh = make_rayhit(ray.origin, ray.direction, filtered ? query_start(s, ray, tie) : 0.0f, tmax);
    if (filtered) {
        StraightRayContext context(ray, s, tie);
        rtc_occluded1_filtered(top, rh.ray, context.base, straight_ray_filter);
    } else {
        rtc_occluded1(top, rh.ray);
    }
    return rh.ray.tfar < 0.0f;
}

}  // namespace

HitRecord EmbreeSceneManager::trace_ray(const float3& origin, const float3& direction, float tmin,
                                        float tmax) const {
    HitRecord h;
    h.t = tmax;
    if (!traceable(origin, direction, tmin, tmax)) return h;
    RTCRayHit rh = make_rayhit(origin, direction, tmin, tmax);
    rtc_intersect1(scene, rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return h;
    return complete_embree_hit(*this, rh, origin, direction);
}

HitRecord EmbreeSceneManager::trace_straight(const StraightRay& ray, float tmax) const {
    return trace_straight_in(*this, scene, ray, tmax);
}

bool EmbreeSceneManager::occluded_straight(const StraightRay& ray, float tmax) const {
    return occluded_straight_in(*this, scene, ray, tmax);
}

HitRecord EmbreeSceneManager::trace_straight_watertight(const StraightRay& ray, float tmax, RTCScene watertight) const {
    const HitRecord fast = trace_straight_in(*this, scene, ray, tmax);
    const float o = std::fmax(std::fabs(ray.origin.x), std::fmax(std::fabs(ray.origin.y), std::fabs(ray.origin.z)));
    const float before = fast.hit ? before_fast_hit(fast.t, o, surface_window()) : tmax;
    if (!(before > 0.0f) || !occluded_straight_in(*this, watertight, ray, before)) return fast;
    return trace_straight_in(*this, watertight, ray, tmax);
}

bool EmbreeSceneManager::instance_bounds_medium(uint32_t traced_instance) const {
    const unsigned user = user_instance_of(*this, traced_instance);
    if (user >= instance_info.size()) return false;
    const int32_t material = instance_info[user].material_id;
    return material >= 0 && static_cast<size_t>(material) < material_medium_ids_.size() &&
           material_medium_ids_[material] >= 0;
}

float EmbreeSceneManager::surface_window() const {
    return scene_surface_window({min_x, min_y, min_height_}, {max_x, max_y, max_height_}, scene_x_size, scene_y_size);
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


std::pair<float, int> periodic_tile_exit(const float3& origin, const float3& direction, float scene_x_size,
                                         float scene_y_size) {
    const float2 exit = shared::periodic_tile_exit(origin, direction, scene_x_size, scene_y_size);
    return {exit.x, static_cast<int>(exit.y)};
}

}  // namespace qaro::embree
