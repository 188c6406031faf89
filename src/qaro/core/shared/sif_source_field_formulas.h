// The per-instance SIF source fields a leaf inside a vegetation volume emits
// from, written once for C++ and GLSL (see shared_language.h): the cell of the
// leaf's position in its instance's grid, the orientation bin of its normal,
// and the emitted value from the separable or the joint fields.
#ifndef QARO_SIF_SOURCE_FIELD_FORMULAS_H
#define QARO_SIF_SOURCE_FIELD_FORMULAS_H
#include "core/shared/shared_language.h"

QARO_SHARED_BEGIN

// Index along one axis of n cells over [lo, hi], points outside taken to the nearest cell.
QARO_SHARED int sif_field_axis_index(float p, float lo, float hi, int n) {
    const float extent = max(hi - lo, 1e-8f);
    const float f = (p - lo) / extent * float(n);
    if (!(f >= 1.0f)) return 0;
    if (f >= float(n)) return n - 1;
    const int i = int(f);
    return i < n - 1 ? i : n - 1;
}

// Cell (iz * ny + iy) * nx + ix of point p in the box [lo, hi] cut into nx x ny x nz cells.
QARO_SHARED int sif_field_cell(vec3 p, vec3 lo, vec3 hi, int nx, int ny, int nz) {
    const int ix = sif_field_axis_index(p.x, lo.x, hi.x, nx);
    const int iy = sif_field_axis_index(p.y, lo.y, hi.y, ny);
    const int iz = sif_field_axis_index(p.z, lo.z, hi.z, nz);
    return (iz * ny + iy) * nx + ix;
}

// Orientation bin zenith_bin * n_phi + azimuth_bin of a unit leaf normal,
// turned to the upper hemisphere first.
QARO_SHARED int sif_leaf_orientation_bin(vec3 n, int n_theta, int n_phi) {
    if (n.z < 0.0f) n = -n;
    const float zenith = qacos(clamp(n.z, 0.0f, 1.0f));
    float azimuth = qatan2(n.y, n.x);
    if (azimuth < 0.0f) azimuth += 6.2831855f;
    int zb = int(zenith / 1.5707964f * float(n_theta));
    int ab = int(azimuth / 6.2831855f * float(n_phi));
    if (zb > n_theta - 1) zb = n_theta - 1;
    if (ab > n_phi - 1) ab = n_phi - 1;
    return zb * n_phi + ab;
}

// Separable fields: the cell's and the orientation's values about the instance's spectrum.
QARO_SHARED float sif_separable_field_value(float spatial, float orientation, float base) {
    return max(spatial + orientation - base, 0.0f);
}

// Joint field: its value plus the direct part times the extra sun the hotspot
// gives a first leaf beyond the plain transmittance.
QARO_SHARED float sif_joint_field_value(float joint, float direct_joint, float extra_sun) {
    return max(extra_sun * direct_joint + joint, 0.0f);
}

QARO_SHARED_END

#endif  // QARO_SIF_SOURCE_FIELD_FORMULAS_H
