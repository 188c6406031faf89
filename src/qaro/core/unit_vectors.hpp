#pragma once
// Directions the runs read as unit vectors (the sun of a scene and of its
// parametric sky, lidar pulses, BRF views): cosines, beam footprints and return
// positions all assume unit length, so a direction of another length is brought
// to unit length where a scene or a run takes it.
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/vec.hpp"

namespace qaro {

// `d` of unit length. A direction already of unit length to f32 rounding is
// kept bit for bit, so callers that pass unit vectors see no change; any other
// is divided by its length in double and rounded once. The zero vector (no
// sun) stays zero.
inline float3 unit_vector_of(float3 d) {
    const double x = d.x, y = d.y, z = d.z;
    const double length_squared = x * x + y * y + z * z;
    if (length_squared == 0.0 || std::fabs(length_squared - 1.0) <= 1e-6) return d;
    const double length = std::sqrt(length_squared);
    return {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

// `count` (x, y, z) triples, each as unit_vector_of gives it.
inline std::vector<float> unit_vectors_of(const float* xyz, size_t count) {
    std::vector<float> out(3 * count);
    for (size_t i = 0; i < count; ++i) {
        const float3 u = unit_vector_of(float3{xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        out[3 * i] = u.x, out[3 * i + 1] = u.y, out[3 * i + 2] = u.z;
    }
    return out;
}

}  // namespace qaro
