#pragma once
// What the ray-generation programs do for now: trace a path's first ray (a
// camera pixel's central primary ray, a lidar pulse's central ray) and leave
// the hit in the path's entry of the hits buffer. The walks of the CPU
// renderers replace these bodies; the host reads no output of them yet.
#include "core/scene_records.hpp"
#include "optix/programs/launch_params.cuh"
#include "optix/programs/optix_tracer.cuh"

namespace qaro::optix::programs {

constexpr float kFirstRayTmin = 1e-4f;
constexpr float kFirstRayTmax = 1e30f;

// The ray from `origin` along `direction` over the first-ray interval.
QARO_DEVICE backend::Ray first_ray(const float3& origin, const float3& direction) {
    backend::Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.t_min = kFirstRayTmin;
    ray.t_max = kFirstRayTmax;
    return ray;
}

// Traces `ray` for path `path`, or marks the path's entry as a miss when the
// path has no ray.
QARO_DEVICE void trace_first_ray(const LaunchParams& p, uint32_t path, bool has_ray, const backend::Ray& ray) {
    if (path >= p.num_paths) return;
    PathHit& entry = path_hits(p.hits)[path];
    if (!has_ray) {
        record_miss(entry, ray.t_max);
        return;
    }
    OptixTracer(p.scene, entry).closest_hit(ray);
}

}  // namespace qaro::optix::programs
