#pragma once
// World bounds of instanced meshes: each mesh's vertex box, its eight corners
// carried by the instance transform, gathered over all instances. Conservative
// for rotated instances, exact for translations and axis scales.
#include <algorithm>
#include <vector>

#include "core/transform.hpp"
#include "core/vec.hpp"

namespace qaro::backend {

struct Bounds3 {
    float3 lo{1e30f, 1e30f, 1e30f};
    float3 hi{-1e30f, -1e30f, -1e30f};
};

inline void widen(Bounds3& b, float3 p) {
    b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y), std::min(b.lo.z, p.z)};
    b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y), std::max(b.hi.z, p.z)};
}

inline Bounds3 vertex_bounds(const std::vector<float3>& vertices) {
    Bounds3 b;
    for (const float3& v : vertices) widen(b, v);
    return b;
}

// Widens `world` by the eight corners of `local` under the row-major 3 x 4 transform.
inline void widen_by_transformed_box(Bounds3& world, const Bounds3& local, const float* transform) {
    for (int c = 0; c < 8; ++c) {
        const float3 corner{(c & 1) ? local.hi.x : local.lo.x, (c & 2) ? local.hi.y : local.lo.y,
                            (c & 4) ? local.hi.z : local.lo.z};
        widen(world, transform_point(transform, corner));
    }
}

}  // namespace qaro::backend
