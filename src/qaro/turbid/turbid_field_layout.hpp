#pragma once
// Where a point and a leaf normal fall in a Turbid field: ten bits per axis of
// the owner's bounds (three octant bits per tree level) and 8 azimuth x 4 zenith
// orientation bins over the upper hemisphere. The tree build, the lookups and
// the spectral builders all place samples and queries with these rules, so a
// sample is always found in the cell and bin it was summed into.
#include <cmath>
#include <cstdint>

#include "core/vec.hpp"

namespace qaro::backend {

constexpr uint32_t kTurbidFieldMaxDepth = 10;
constexpr uint32_t kTurbidFieldAxisSteps = 1024;
constexpr uint32_t kTurbidFieldAzimuthBins = 8;
constexpr uint32_t kTurbidFieldZenithBins = 4;
constexpr double kTurbidTwoPi = 6.283185307179586;
constexpr double kTurbidHalfPi = 1.5707963267948966;

// Quantised coordinate 0 .. 1023 of p on an axis [lo, hi]; a flat axis gives 0.
QARO_HD uint32_t turbid_field_axis_step(float p, float lo, float hi) {
    const float extent = hi - lo;
    if (!(extent > 0.0f)) return 0;
    const double t = static_cast<double>(p - lo) / static_cast<double>(extent);
    if (!(t < 0.9999999999999999)) return kTurbidFieldAxisSteps - 1;  // also NaN
    if (t > 0.0) return static_cast<uint32_t>(t * kTurbidFieldAxisSteps);
    return 0;
}

struct TurbidFieldSteps {
    uint32_t x = 0, y = 0, z = 0;
};

QARO_HD TurbidFieldSteps turbid_field_steps(const float* p, const float3& lo, const float3& hi) {
    return {turbid_field_axis_step(p[0], lo.x, hi.x), turbid_field_axis_step(p[1], lo.y, hi.y),
            turbid_field_axis_step(p[2], lo.z, hi.z)};
}

// Octant (x bit 0, y bit 1, z bit 2) of the level at depth d (1 .. 10).
QARO_HD uint32_t turbid_field_octant(const TurbidFieldSteps& q, uint32_t depth) {
    const uint32_t b = kTurbidFieldMaxDepth - depth;
    return ((q.x >> b) & 1u) + 2u * ((q.y >> b) & 1u) + 4u * ((q.z >> b) & 1u);
}

// The octant path of the cell at `depth` that holds the quantised point.
QARO_HD uint64_t turbid_field_path(const TurbidFieldSteps& q, uint32_t depth) {
    uint64_t path = 0;
    for (uint32_t d = 1; d <= depth; ++d) path = (path << 3) + turbid_field_octant(q, d);
    return path;
}

// Orientation bin (azimuth + 8 x zenith) of a normal folded into the upper
// hemisphere; -1 for a zero-length or NaN normal.
QARO_HD int32_t turbid_field_orientation_bin_or_none(double nx, double ny, double nz) {
    if (nz < 0.0) nx = -nx, ny = -ny, nz = -nz;
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len > 0.0)) return -1;
    double c = nz / len;
    if (!(c < 1.0)) c = 1.0;
    else if (!(c > 0.0)) c = 0.0;
    const double theta = std::acos(c);
    double phi = std::atan2(ny, nx);
    if (phi < 0.0) phi += kTurbidTwoPi;
    const double a = (phi / kTurbidTwoPi) * kTurbidFieldAzimuthBins;
    const double z = (theta / kTurbidHalfPi) * kTurbidFieldZenithBins;
    const uint32_t azimuth = a >= kTurbidFieldAzimuthBins - 1 ? kTurbidFieldAzimuthBins - 1 : static_cast<uint32_t>(a);
    const uint32_t zenith = z >= kTurbidFieldZenithBins - 1 ? kTurbidFieldZenithBins - 1 : static_cast<uint32_t>(z);
    return static_cast<int32_t>(azimuth + kTurbidFieldAzimuthBins * zenith);
}

struct TurbidFieldDirection {
    double x = 0.0, y = 0.0, z = 1.0;
};

// Centre direction of an orientation bin.
QARO_HD TurbidFieldDirection turbid_field_bin_centre(uint32_t bin) {
    const double theta = (static_cast<double>(bin >> 3) + 0.5) * (kTurbidHalfPi / kTurbidFieldZenithBins);
    const double phi = (static_cast<double>(bin & 7u) + 0.5) * (kTurbidTwoPi / kTurbidFieldAzimuthBins);
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

}  // namespace qaro::backend
