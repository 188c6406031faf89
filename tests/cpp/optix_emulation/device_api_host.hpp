#pragma once
// The OptiX device API on the CPU. The OptiX programs compile with g++ against
// this header (QARO_OPTIX_DEVICE_API_HEADER) and run on the launch grid when
// the stand-in pipeline launches, answered by the emulator (emulator.hpp):
// launch index and size, optixTrace over Embree, the ray and hit queries,
// payload and attribute values, SBT data, and the CUDA atomics and bit casts
// the programs use. Names and signatures follow the public device API; only
// what this project's pipelines allow is offered (two payload and two
// attribute values, triangles only).
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/vec.hpp"

#define __global__

struct uint3 {
    unsigned int x, y, z;
};

using OptixTraversableHandle = unsigned long long;
using OptixVisibilityMask = unsigned int;
using CUdeviceptr = unsigned long long;

enum OptixRayFlags : unsigned int {
    OPTIX_RAY_FLAG_NONE = 0u,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 1u << 1,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 1u << 4,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 1u << 5,
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT = 1u << 6,
    OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT = 1u << 7,
};

enum OptixHitKind : unsigned int {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFEu,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFFu,
};

namespace qaro::optix::emulation {

constexpr unsigned int kMaxPayloadValues = 2;

struct TraceRequest {
    OptixTraversableHandle handle;
    float3 origin, direction;
    float tmin, tmax, time;
    OptixVisibilityMask mask;
    unsigned int flags, sbt_offset, sbt_stride, miss_index;
};

// Traces one ray for the running program; the payload values are read and
// written in place.
void trace(const TraceRequest& request, unsigned int* const* payload, unsigned int count);

}  // namespace qaro::optix::emulation

// --- launch ---
uint3 optixGetLaunchIndex();
uint3 optixGetLaunchDimensions();

// --- the ray of the running closest-hit or miss program ---
float3 optixGetWorldRayOrigin();
float3 optixGetWorldRayDirection();
float optixGetRayTmin();
float optixGetRayTmax();  // the hit distance in closest hit, the ray's tmax in miss
float optixGetRayTime();
unsigned int optixGetRayFlags();
unsigned int optixGetRayVisibilityMask();

// --- the hit of the running closest-hit program ---
unsigned int optixGetPrimitiveIndex();
unsigned int optixGetInstanceId();
unsigned int optixGetInstanceIndex();
unsigned int optixGetSbtGASIndex();
float2 optixGetTriangleBarycentrics();
unsigned int optixGetHitKind();
bool optixIsFrontFaceHit(unsigned int hit_kind);
bool optixIsBackFaceHit(unsigned int hit_kind);
bool optixIsFrontFaceHit();
bool optixIsBackFaceHit();
bool optixIsTriangleHit();
bool optixIsTriangleFrontFaceHit();
bool optixIsTriangleBackFaceHit();
unsigned int optixGetAttribute_0();
// The hit instance's object-to-world transform applied to a normal (its inverse
// transpose; here of another length, see the emulator).
float3 optixTransformNormalFromObjectToWorldSpace(float3 normal);
unsigned int optixGetAttribute_1();

// --- the SBT record data of the running program (after the 32-byte header) ---
CUdeviceptr optixGetSbtDataPointer();

// --- payload values of the running closest-hit or miss program ---
unsigned int optixGetPayload_0();
unsigned int optixGetPayload_1();
void optixSetPayload_0(unsigned int p);
void optixSetPayload_1(unsigned int p);

template <typename... Payload>
void optixTrace(OptixTraversableHandle handle, float3 ray_origin, float3 ray_direction, float tmin, float tmax,
                float ray_time, OptixVisibilityMask visibility_mask, unsigned int ray_flags, unsigned int sbt_offset,
                unsigned int sbt_stride, unsigned int miss_sbt_index, Payload&... payload) {
    static_assert(sizeof...(Payload) <= qaro::optix::emulation::kMaxPayloadValues,
                  "the pipelines carry two payload values");
    static_assert((std::is_same_v<Payload, unsigned int> && ...), "payload values are unsigned int");
    unsigned int* const values[] = {nullptr, &payload...};
    qaro::optix::emulation::trace({handle, ray_origin, ray_direction, tmin, tmax, ray_time, visibility_mask,
                                   ray_flags, sbt_offset, sbt_stride, miss_sbt_index},
                                  values + 1, sizeof...(Payload));
}

// --- CUDA bit casts and atomics ---
inline unsigned int __float_as_uint(float f) {
    unsigned int u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float __uint_as_float(unsigned int u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

namespace qaro::optix::emulation {

template <typename Value, typename Bits>
Value atomic_add_floating(Value* address, Value value) {
    static_assert(sizeof(Value) == sizeof(Bits), "same width");
    Bits* bits = reinterpret_cast<Bits*>(address);
    Bits expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        Value old;
        std::memcpy(&old, &expected, sizeof old);
        const Value sum = old + value;
        Bits desired;
        std::memcpy(&desired, &sum, sizeof desired);
        if (__atomic_compare_exchange_n(bits, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return old;
    }
}

}  // namespace qaro::optix::emulation

inline float atomicAdd(float* address, float value) {
    return qaro::optix::emulation::atomic_add_floating<float, uint32_t>(address, value);
}

inline double atomicAdd(double* address, double value) {
    return qaro::optix::emulation::atomic_add_floating<double, uint64_t>(address, value);
}

inline int atomicAdd(int* address, int value) { return __atomic_fetch_add(address, value, __ATOMIC_RELAXED); }

inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}

inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return __atomic_fetch_add(address, value, __ATOMIC_RELAXED);
}
