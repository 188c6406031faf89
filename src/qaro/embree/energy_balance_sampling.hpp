#pragma once
// Sampling shared by the energy-balance transports: worker counts, per-sample
// random streams and the sample point on a triangle.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "core/sampling.hpp"
#include "core/scene_records.hpp"
#include "core/vec.hpp"

namespace qaro::embree {

// Direction toward the sun, any length; a zero vector gives no usable direction
// and every sun term drops out.
inline float3 unit_sun_direction(float x, float y, float z) {
    const float len = std::sqrt(x * x + y * y + z * z);
    return {x / len, y / len, z / len};
}

inline int transport_worker_count(int threads) {
    if (threads >= 1) return threads;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The stream of sample j of primitive i taken by worker k.
inline RNG energy_balance_stream(int32_t primitive, int32_t sample, int worker) {
    return RNG(1000003ull * static_cast<uint64_t>(primitive) + static_cast<uint64_t>(sample),
               7919ull * static_cast<uint64_t>(worker) + 1ull);
}

// Uniform point on a triangle from two numbers, folded back into the triangle.
inline float3 sample_triangle_point(const backend::PrimitiveGeometry& p, RNG& rng) {
    float u1 = rng.next_float();
    float u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return (1.0f - u1 - u2) * p.v0 + u1 * p.v1 + u2 * p.v2;
}

}  // namespace qaro::embree
