// Ray generation of the lidar run: one path per beam sample (launch x) of each
// pulse (launch y).
#include "core/vec.hpp"
#include "optix/programs/first_ray.cuh"

namespace qaro::optix::programs {

QARO_DEVICE void trace_beam_sample() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    if (static_cast<int32_t>(index.y) >= p.lidar_num_pulses) return;
    const uint32_t path = index.y * static_cast<uint32_t>(p.lidar_num_beam_samples) + index.x;
    const float* origins = device_array<const float>(p.lidar_pulse_origins) + 3u * index.y;
    const float* directions = device_array<const float>(p.lidar_pulse_directions) + 3u * index.y;
    const float3 origin{origins[0], origins[1], origins[2]};
    const float3 direction{directions[0], directions[1], directions[2]};
    const bool has_ray = dot(direction, direction) > 0.0f;
    trace_first_ray(p, path, has_ray, first_ray(origin, has_ray ? normalize(direction) : direction));
}

}  // namespace qaro::optix::programs

extern "C" __global__ void __raygen__lidar() { qaro::optix::programs::trace_beam_sample(); }
