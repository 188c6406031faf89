#pragma once
// Row-major 3 x 4 object-to-world transforms: rows (m00 m01 m02 tx),
// (m10 m11 m12 ty), (m20 m21 m22 tz).
#include "core/vec.hpp"

namespace qaro {

QARO_HD float3 transform_point(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

// A surface normal under the linear part: the inverse transpose, formed as the
// cofactor matrix (rows r1 x r2, r2 x r0, r0 x r1) with the determinant's sign, so
// non-uniform scales keep normals perpendicular to the surface and mirrors map
// normals as they map directions. The length is arbitrary: callers normalise.
// A scene forms it once per instance; applying it gives the same floats as
// forming it at every hit.
struct NormalMatrix {
    float3 c0, c1, c2;  // cofactor rows
    float sign;         // the determinant's sign, +1 or -1
};

QARO_HD NormalMatrix normal_matrix(const float* m) {
    const float3 r0{m[0], m[1], m[2]}, r1{m[4], m[5], m[6]}, r2{m[8], m[9], m[10]};
    NormalMatrix nm;
    nm.c0 = cross(r1, r2), nm.c1 = cross(r2, r0), nm.c2 = cross(r0, r1);
    nm.sign = dot(r0, nm.c0) < 0.0f ? -1.0f : 1.0f;
    return nm;
}

QARO_HD float3 transform_normal(const NormalMatrix& nm, float3 n) {
    return {nm.sign * dot(nm.c0, n), nm.sign * dot(nm.c1, n), nm.sign * dot(nm.c2, n)};
}

QARO_HD float3 transform_normal(const float* m, float3 n) { return transform_normal(normal_matrix(m), n); }

// Column-major 4 x 4 form of a row-major 3 x 4 transform (the ray tracers' layout).
QARO_HD void to_column_major_4x4(const float* m, float* out) {
    out[0] = m[0], out[1] = m[4], out[2] = m[8], out[3] = 0.0f;
    out[4] = m[1], out[5] = m[5], out[6] = m[9], out[7] = 0.0f;
    out[8] = m[2], out[9] = m[6], out[10] = m[10], out[11] = 0.0f;
    out[12] = m[3], out[13] = m[7], out[14] = m[11], out[15] = 1.0f;
}

}  // namespace qaro
