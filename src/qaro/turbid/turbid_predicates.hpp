#pragma once
// Broad-phase estimate and triangle intersection predicates of the closed
// boundary check. Input is single precision; the deciding arithmetic is double
// with tolerances scaled to the two triangles' size.
#include <cstdint>
#include <vector>

namespace qaro::turbid::sampling_detail {

struct TurbidSamplingFloat3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Single-precision vector steps of the boundary checks (no fused multiply-add).
inline TurbidSamplingFloat3 sub(const TurbidSamplingFloat3& a, const TurbidSamplingFloat3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline TurbidSamplingFloat3 cross(const TurbidSamplingFloat3& a, const TurbidSamplingFloat3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float dot(const TurbidSamplingFloat3& a, const TurbidSamplingFloat3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

}  // namespace qaro::turbid::sampling_detail

namespace qaro::backend::turbid_sampling_debug_detail {

using turbid::sampling_detail::TurbidSamplingFloat3;

// One boundary triangle prepared for the sweep.
struct TriangleBounds {
    TurbidSamplingFloat3 vertices[3];
    double lower[3] = {0, 0, 0};  // per-axis smallest corner coordinate
    double upper[3] = {0, 0, 0};  // per-axis largest corner coordinate
    uint64_t triangle = 0;        // index within its boundary
};

// Number of triangle pairs whose intervals on `axis` (0 x, 1 y, 2 z) overlap once
// every lower bound is lowered by `tolerance`: the pairs a sweep along that axis
// keeps. O(n log n); never enumerates pairs.
uint64_t interval_overlap_count(const std::vector<TriangleBounds>& bounds, unsigned axis, double tolerance);

// True when the two triangles (corners in winding order) meet.
bool triangles_intersect(const TurbidSamplingFloat3 a[3], const TurbidSamplingFloat3 b[3]);

// True when two triangles that share `shared_count` corners (0, 1 or 2, their
// positions in `shared`) meet anywhere beyond that shared corner or edge.
bool triangle_intersection_exceeds_shared_simplex(const TurbidSamplingFloat3 a[3], const TurbidSamplingFloat3 b[3],
                                                  const TurbidSamplingFloat3 shared[2], unsigned shared_count);

}  // namespace qaro::backend::turbid_sampling_debug_detail
