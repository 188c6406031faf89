#pragma once
// Declarations of the OptiX device calls the programs make, without bodies:
// nvcc compiles the programs against them (relocatable, to PTX) to prove the
// sources are valid device code and carry the pipelines' entries on a machine
// without the OptiX SDK. That PTX calls undefined functions and is never
// loaded; the loadable PTX is built against the SDK's own header.
#include <cuda_runtime.h>

using OptixTraversableHandle = unsigned long long;
using OptixVisibilityMask = unsigned int;

enum OptixRayFlags : unsigned int {
    OPTIX_RAY_FLAG_NONE = 0u,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 1u << 4,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 1u << 5,
};

enum OptixHitKind : unsigned int {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFEu,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFFu,
};

template <typename... Payload>
__device__ void optixTrace(OptixTraversableHandle handle, float3 ray_origin, float3 ray_direction, float tmin,
                           float tmax, float ray_time, OptixVisibilityMask visibility_mask, unsigned int ray_flags,
                           unsigned int sbt_offset, unsigned int sbt_stride, unsigned int miss_sbt_index,
                           Payload&... payload);
__device__ uint3 optixGetLaunchIndex();
__device__ uint3 optixGetLaunchDimensions();
__device__ float optixGetRayTmax();
__device__ unsigned int optixGetPrimitiveIndex();
__device__ unsigned int optixGetInstanceId();
__device__ unsigned int optixGetInstanceIndex();
__device__ float2 optixGetTriangleBarycentrics();
__device__ unsigned int optixGetHitKind();
__device__ float3 optixTransformNormalFromObjectToWorldSpace(float3 normal);
__device__ unsigned long long optixGetSbtDataPointer();
__device__ unsigned int optixGetPayload_0();
__device__ unsigned int optixGetPayload_1();
__device__ void optixSetPayload_0(unsigned int p);
__device__ void optixSetPayload_1(unsigned int p);
