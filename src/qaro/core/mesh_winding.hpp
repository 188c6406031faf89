#pragma once
// Which side of its boundary meshes a medium fills, known before any ray is
// traced: the media walk may take a point outside the scene's bounds as
// outside every medium only when each medium fills the inside of its meshes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/optical_turbid.hpp"
#include "core/vec.hpp"

namespace qaro::backend {

// +1 when the triangles wind counter-clockwise seen from outside the volume
// they bound (positive enclosed volume), -1 when they wind the other way, 0
// when they bound no volume (a sheet). Object space: the tracer tells a
// mesh's sides by this winding under any transform, mirrors included.
inline int32_t mesh_winding(const std::vector<float3>& vertices, const std::vector<int3>& triangles) {
    double lo[3] = {vertices[0].x, vertices[0].y, vertices[0].z}, hi[3] = {lo[0], lo[1], lo[2]};
    for (const float3& p : vertices) {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
    }
    // Six times the signed volume, about the box centre to keep the terms small.
    const double o[3] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
    double six_volume = 0.0;
    for (const int3& t : triangles) {
        const float3 &a = vertices[t.x], &b = vertices[t.y], &c = vertices[t.z];
        const double ax = a.x - o[0], ay = a.y - o[1], az = a.z - o[2];
        const double bx = b.x - o[0], by = b.y - o[1], bz = b.z - o[2];
        const double cx = c.x - o[0], cy = c.y - o[1], cz = c.z - o[2];
        six_volume += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
    }
    const double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    if (!(std::fabs(six_volume) > 1e-9 * size * size * size)) return 0;
    return six_volume > 0.0 ? 1 : -1;
}

// Whether every medium fills the inside of the meshes that bound it (their
// winding and the medium's orientation agree). Meshes carry `material_id` and
// `winding`.
template <typename Meshes>
bool media_inside_boundaries(const Meshes& meshes, const std::vector<int32_t>& material_medium_ids,
                             const std::vector<OpticalTurbidMediumData>& media) {
    for (const auto& mesh : meshes) {
        const int64_t material = static_cast<int64_t>(mesh.material_id);
        if (material < 0 || material >= static_cast<int64_t>(material_medium_ids.size())) continue;
        const int32_t m = material_medium_ids[material];
        if (m < 0 || m >= static_cast<int32_t>(media.size())) continue;
        if (mesh.winding * media[m].orientation <= 0) return false;
    }
    return true;
}

}  // namespace qaro::backend
