#pragma once
// Cell and orientation bin of the per-instance SIF source fields that leaves
// inside vegetation volumes emit from: spatial grid over the instance's box,
// leaf normals binned in zenith x azimuth. (Their thermal emission is in
// core/shared/leaf_emission_formulas.h.)
#include <cmath>
#include <cstdint>

#include "core/vec.hpp"

namespace qaro {

QARO_HD int32_t field_axis_index(float p, float lo, float hi, int32_t n) {
    const float extent = std::fmax(hi - lo, 1e-8f);
    const float f = (p - lo) / extent * static_cast<float>(n);
    if (!(f >= 1.0f)) return 0;
    if (f >= static_cast<float>(n)) return n - 1;
    const int32_t i = static_cast<int32_t>(f);
    return i < n - 1 ? i : n - 1;
}

// Cell (iz * ny + iy) * nx + ix of point p in the box [lo, hi] cut into dims.
QARO_HD int32_t sif_source_cell(const float* lo, const float* hi, const int32_t* dims, const float3& p) {
    const int32_t ix = field_axis_index(p.x, lo[0], hi[0], dims[0]);
    const int32_t iy = field_axis_index(p.y, lo[1], hi[1], dims[1]);
    const int32_t iz = field_axis_index(p.z, lo[2], hi[2], dims[2]);
    return (iz * dims[1] + iy) * dims[0] + ix;
}

// Orientation bin zenith_bin * n_phi + azimuth_bin of a leaf normal, turned to
// the upper hemisphere first.
QARO_HD int32_t sif_orientation_bin(float3 n, int32_t n_theta, int32_t n_phi) {
    if (n.z < 0.0f) n = -n;
    const float zenith = std::acos(std::fmin(std::fmax(n.z, 0.0f), 1.0f));
    float azimuth = std::atan2(n.y, n.x);
    if (azimuth < 0.0f) azimuth += 6.2831855f;
    int32_t zb = static_cast<int32_t>(zenith / 1.5707964f * static_cast<float>(n_theta));
    int32_t ab = static_cast<int32_t>(azimuth / 6.2831855f * static_cast<float>(n_phi));
    if (zb > n_theta - 1) zb = n_theta - 1;
    if (ab > n_phi - 1) ab = n_phi - 1;
    return zb * n_phi + ab;
}

}  // namespace qaro
