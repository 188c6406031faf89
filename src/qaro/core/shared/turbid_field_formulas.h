// Where the Vulkan Turbid field kernels place a point and a leaf normal, and the
// thermal emission they bin, in f32 and 32-bit integers only (the shaders use
// no doubles and no 64-bit integers; Planck radiance in planck_formulas.h); written once for C++ and GLSL (see
// shared_language.h) so the host tests hold them against the host's
// double-precision rules of turbid/turbid_field_layout.hpp.
//
// The cell of a coordinate is the host's exactly: for 0 < d < extent the host's
// trunc(double(d) / double(extent) x 1024) is floor(d x 1024 / extent) of the
// two floats (a double quotient is never close enough to an integer to round
// across it), so an f32 estimate is corrected by the exact integer test
// k x extent <= d x 1024 on the floats' mantissas and exponents.
//
// The azimuth of a normal is decided by signs and by comparing |x| with |y|,
// which is exact; a normal on a boundary goes to the upper bin as the host's
// atan2 puts it. The zenith compares the squared horizontal length with
// tan^2 of the boundary times z^2, exact at 45 degrees for exactly squared
// components; elsewhere it can differ from the host only for normals within a
// few f32 ulps of a boundary cone.
#ifndef QARO_TURBID_FIELD_FORMULAS_H
#define QARO_TURBID_FIELD_FORMULAS_H
#include "core/shared/planck_formulas.h"
#include "core/shared/shared_language.h"

#ifdef QARO_GLSL
#define QARO_PRECISE precise
#else
#include <cstdint>
#include <cstring>
#define QARO_PRECISE
#endif

QARO_SHARED_BEGIN

#ifdef QARO_GLSL
// (high, low) words of the exact 64-bit product of two 32-bit integers.
uvec2 turbid_wide_product(uint a, uint b) {
    uint high;
    uint low;
    umulExtended(a, b, high, low);
    return uvec2(high, low);
}
uvec2 make_turbid_words(uint high, uint low) { return uvec2(high, low); }
#else
using uint = uint32_t;
struct uvec2 {
    uint32_t x, y;
};
QARO_HD uvec2 make_turbid_words(uint32_t high, uint32_t low) { return uvec2{high, low}; }
QARO_HD uvec2 turbid_wide_product(uint32_t a, uint32_t b) {
    const uint64_t p = static_cast<uint64_t>(a) * b;
    return make_turbid_words(static_cast<uint32_t>(p >> 32), static_cast<uint32_t>(p));
}
QARO_HD uint32_t floatBitsToUint(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}
QARO_HD float turbid_ldexp(float v, int e) { return std::ldexp(v, e); }
QARO_HD int turbid_frexp_exponent(float v) {
    int e = 0;
    std::frexp(v, &e);
    return e;
}
#endif

#ifdef QARO_GLSL
float turbid_ldexp(float v, int e) { return ldexp(v, e); }
int turbid_frexp_exponent(float v) {
    int e;
    frexp(v, e);
    return e;
}
#endif

QARO_CONST uint kTurbidLastAxisStep = 1023u;

// A positive finite float is m x 2^e with an integer m below 2^24.
QARO_SHARED uint turbid_float_mantissa(float v) {
    const uint bits = floatBitsToUint(v);
    const uint fraction = bits & 0x7FFFFFu;
    return (bits >> 23u) == 0u ? fraction : (fraction | 0x800000u);
}

QARO_SHARED int turbid_float_exponent(float v) {
    const int biased = QARO_INT(floatBitsToUint(v) >> 23u);
    return biased == 0 ? -149 : biased - 150;
}

// k x extent <= d x 1024, decided exactly for positive finite d and extent and k <= 1024.
QARO_SHARED bool turbid_axis_step_reached(uint k, float d, float extent) {
    if (k == 0u) return true;
    const uint me = turbid_float_mantissa(extent);
    const uint md = turbid_float_mantissa(d);
    const int shift = turbid_float_exponent(d) + 10 - turbid_float_exponent(extent);
    const uvec2 left = turbid_wide_product(k, me);  // below 2^35
    if (shift >= 0) {
        if (shift >= 40) return true;  // md x 2^shift >= 2^40
        const uint s = uint(shift);
        const uint high = s >= 32u ? md << (s - 32u) : (s == 0u ? 0u : md >> (32u - s));
        const uint low = s >= 32u ? 0u : md << s;
        return left.x < high || (left.x == high && left.y <= low);
    }
    const int m = -shift;
    if (left.x != 0u || m >= 24) return false;  // k x me x 2^m >= 2^24 > md
    return left.y <= (md >> uint(m));
}

// Quantised coordinate 0 .. 1023 of p on the axis [lo, hi]; a flat axis gives 0.
QARO_SHARED uint turbid_axis_step(float p, float lo, float hi) {
    QARO_PRECISE float extent = hi - lo;
    if (!(extent > 0.0f)) return 0u;
    QARO_PRECISE float d = p - lo;
    if (qisinf(extent)) return (qisinf(d) || qisnan(d)) ? kTurbidLastAxisStep : 0u;
    if (!(d < extent)) return kTurbidLastAxisStep;  // also NaN and +inf
    if (!(d > 0.0f)) return 0u;
    const float estimate = qmin(qmax(d / extent * 1024.0f, 0.0f), 1023.0f);
    uint k = uint(estimate);
    while (k > 0u && !turbid_axis_step_reached(k, d, extent)) k -= 1u;
    while (k < kTurbidLastAxisStep && turbid_axis_step_reached(k + 1u, d, extent)) k += 1u;
    return k;
}

// The octant path of depth 10 of the three quantised coordinates: level 1 in the
// highest triple, x in bit 0, y in bit 1, z in bit 2 of each triple.
QARO_SHARED uint turbid_point_code(uint qx, uint qy, uint qz) {
    uint code = 0u;
    for (uint b = 10u; b > 0u; --b) {
        const uint bit = b - 1u;
        code = (code << 3u) | ((qx >> bit) & 1u) | (((qy >> bit) & 1u) << 1u) | (((qz >> bit) & 1u) << 2u);
    }
    return code;
}

QARO_SHARED bool turbid_sign_bit(float v) { return (floatBitsToUint(v) >> 31u) != 0u; }

// Azimuth bin 0 .. 7 of (x, y): phi = atan2(y, x) in [0, 2 pi), 8 sectors of 45
// degrees, a boundary in the upper sector; signed zeros as atan2 takes them.
QARO_SHARED uint turbid_azimuth_bin(float x, float y) {
    const float ax = qabs(x);
    const float ay = qabs(y);
    const bool negative_x = turbid_sign_bit(x);
    const bool negative_y = turbid_sign_bit(y);
    if (ay == 0.0f) return negative_x ? 4u : 0u;
    if (ax == 0.0f) return negative_y ? 6u : 2u;
    if (!negative_x && !negative_y) return ay >= ax ? 1u : 0u;
    if (negative_x && !negative_y) return ay > ax ? 2u : 3u;
    if (negative_x) return ay >= ax ? 5u : 4u;
    return ay > ax ? 6u : 7u;
}

// Orientation bin (azimuth + 8 x zenith) of a normal folded into the upper
// hemisphere; -1 for a zero or NaN normal.
QARO_SHARED int turbid_orientation_bin(float nx, float ny, float nz) {
    if (nz < 0.0f) {
        nx = -nx;
        ny = -ny;
        nz = -nz;
    }
    const float largest = qmax(qmax(qabs(nx), qabs(ny)), qabs(nz));
    if (qisnan(nx) || qisnan(ny) || qisnan(nz) || !(largest > 0.0f)) return -1;
    const uint azimuth = turbid_azimuth_bin(nx, ny);
    // Scaled by a power of two (exact) so the squares neither overflow nor vanish.
    const int e = turbid_frexp_exponent(largest);
    const float x = turbid_ldexp(nx, -e);
    const float y = turbid_ldexp(ny, -e);
    const float z = turbid_ldexp(nz, -e);
    QARO_PRECISE float h2 = x * x + y * y;
    QARO_PRECISE float z2 = z * z;
    // theta >= k pi / 8 when h2 >= tan^2(k pi / 8) z2; tan^2 is 3 - 2 sqrt 2, 1, 3 + 2 sqrt 2.
    uint zenith = 0u;
    if (h2 >= 0.17157287525381f * z2) zenith += 1u;
    if (h2 >= z2) zenith += 1u;
    if (h2 >= 5.82842712474619f * z2) zenith += 1u;
    return QARO_INT(azimuth + 8u * zenith);
}

QARO_SHARED_END

#endif  // QARO_TURBID_FIELD_FORMULAS_H
