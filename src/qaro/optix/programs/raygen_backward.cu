// Ray generation of the camera run: one path per pixel of the launch's rows,
// for the plain scene and for a scene with optical turbid media.
#include "core/sensor.hpp"
#include "optix/programs/first_ray.cuh"

namespace qaro::optix::programs {

QARO_DEVICE void trace_pixel() {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    float3 origin{0.0f, 0.0f, 0.0f}, direction{0.0f, 0.0f, 0.0f};
    const bool has_ray = sensor::generate_primary_ray(p.scene.sensor, static_cast<int32_t>(index.x),
                                                      static_cast<int32_t>(p.row_offset + index.y), 0.5f, 0.5f,
                                                      origin, direction);
    trace_first_ray(p, index.y * p.width + index.x, has_ray, first_ray(origin, direction));
}

}  // namespace qaro::optix::programs

extern "C" __global__ void __raygen__backward() { qaro::optix::programs::trace_pixel(); }

extern "C" __global__ void __raygen__backward_turbid() { qaro::optix::programs::trace_pixel(); }
