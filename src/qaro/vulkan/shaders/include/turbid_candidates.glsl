// Leaf-area sample candidates of Turbid owners: the GLSL form of
// core/turbid_candidates.hpp, function for function and in the same operation
// order, so that a candidate's status and position equal the CPU's bit for bit
// (normals agree to the accuracy of the device's sin, cos and acos). Float work
// is f32 and `precise` (no contraction); the 64-bit products of the C++ code
// are 32 x 32 -> 64-bit umulExtended products, and its int64 cumulative value
// becomes a comparison with carry. Literal floats are given by their bits.
#ifndef QARO_TURBID_CANDIDATES_GLSL
#define QARO_TURBID_CANDIDATES_GLSL

const uint kTurbidCandidateRejected = 0u;
const uint kTurbidCandidateAccepted = 1u;

const uint kSobolX = 0u;
const uint kSobolY = 1u;
const uint kSobolZ = 2u;
const uint kSobolZenith = 3u;
const uint kSobolAzimuth = 5u;

// lowbias32 integer hash.
uint turbid_mix(uint x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Raw Sobol' value of `dimension` at Gray code g.
uint turbid_sobol_raw(uint dimension, uint g) {
    uint v[32];
    uint result = 0u;
    for (uint j = 0u; j < 32u; ++j) {
        switch (dimension) {
            case 0u:
                v[j] = 0x80000000u >> j;
                break;
            case 1u:
                v[j] = j == 0u ? 0x80000000u : v[j - 1u] ^ (v[j - 1u] >> 1);
                break;
            case 2u:
                v[j] = j == 0u ? 0x80000000u : j == 1u ? 0xC0000000u : v[j - 1u] ^ v[j - 2u] ^ (v[j - 2u] >> 2);
                break;
            case 3u:
                v[j] = j == 0u   ? 0x80000000u
                       : j == 1u ? 0xC0000000u
                       : j == 2u ? 0x20000000u
                                 : v[j - 2u] ^ v[j - 3u] ^ (v[j - 3u] >> 3);
                break;
            default:
                v[j] = j == 0u   ? 0x80000000u
                       : j == 1u ? 0x40000000u
                       : j == 2u ? 0x60000000u
                       : j == 3u ? 0x30000000u
                                 : v[j - 3u] ^ v[j - 4u] ^ (v[j - 4u] >> 4);
                break;
        }
        if (((g >> j) & 1u) != 0u) result ^= v[j];
    }
    return result;
}

// Nested scramble keyed by the owner, highest bit first.
uint turbid_owen_scramble(uint x, uint stream_key, uint salt) {
    uint prefix = 0u;
    uint result = 0u;
    for (uint s = 0u; s < 32u; ++s) {
        const uint b = 31u - s;
        const uint c = 0x378D82F5u + s * 0x7A143595u;
        const uint flip = turbid_mix(prefix ^ stream_key ^ c ^ salt) & 1u;
        const uint bit = ((x >> b) & 1u) ^ flip;
        prefix = (prefix << 1) | bit;
        result |= bit << b;
    }
    return result;
}

uint turbid_scrambled_sobol(uint dimension, uint index, uint stream_key) {
    const uint g = index ^ (index >> 1);
    return turbid_owen_scramble(turbid_sobol_raw(dimension, g), stream_key, dimension * 0x9e3779b9u);
}

// Open unit interval: never 0, never 1.
float turbid_unit_value(uint v) {
    precise float u = float(v) * uintBitsToFloat(0x2F800000u) + uintBitsToFloat(0x2F000000u);  // 2^-32, 2^-33
    const float below_one = uintBitsToFloat(0x3F7FFFFFu);                                    // 0.99999994
    return u < below_one ? u : below_one;
}

// sin(z) x 2^30 for z in radians x 2^30, CORDIC rotation on wrapping 32-bit words.
int turbid_cordic_sin(int z_in) {
    const uint kAtan[10] = uint[10](843314857u, 497837829u, 263043837u, 133525159u, 67021687u, 33543516u,
                                    16775851u, 8388437u, 4194283u, 2097149u);
    uint x = 652032874u;
    uint y = 0u;
    uint z = uint(z_in);
    for (uint i = 0u; i < 24u; ++i) {
        const uint dx = uint(int(x) >> i);
        const uint dy = uint(int(y) >> i);
        const uint e = i < 10u ? kAtan[i] : (1u << (30u - i));
        if (int(z) >= 0) {
            y += dx;
            x -= dy;
            z -= e;
        } else {
            y -= dx;
            x += dy;
            z += e;
        }
    }
    return int(y);
}

// (|y| x scale) >> 30, kept to 32 bits.
uint turbid_abs_scaled(int y, uint scale) {
    const uint magnitude = y < 0 ? 0u - uint(y) : uint(y);
    uint high, low;
    umulExtended(magnitude, scale, high, low);
    return (high << 2) | (low >> 30);
}

// |sin 2 theta| x 2^32 / pi for theta = t (pi/2) / 2^32.
uint turbid_fixed_s2(uint t) {
    const uint a = t <= 0x80000000u ? t : 0u - t;
    uint z, low;
    umulExtended(a, 0xC90FDAA2u, z, low);
    if (z == 0u) return 0u;
    return turbid_abs_scaled(turbid_cordic_sin(int(z)), 0x517CC1B7u);
}

// |sin 4 theta| x 2^32 / (2 pi); the 33-bit factor 0x1921FB544 is 2^32 + 0x921FB544.
uint turbid_fixed_s4(uint t) {
    uint a;
    if (t <= 0x40000000u) {
        a = t;
    } else if (t <= 0x80000000u) {
        a = 0x80000000u - t;
    } else if (t <= 0xC0000000u) {
        a = t - 0x80000000u;
    } else {
        a = 0u - t;
    }
    uint high, low;
    umulExtended(a, 0x921FB544u, high, low);
    const uint z = a + high;
    if (z == 0u) return 0u;
    return turbid_abs_scaled(turbid_cordic_sin(int(z)), 0x28BE60DCu);
}

// t + s < u in unbounded integers.
bool turbid_sum_below(uint t, uint s, uint u) {
    uint carry;
    const uint sum = uaddCarry(t, s, carry);
    return carry == 0u && sum < u;
}

// max(t - s, 0) < u in unbounded integers.
bool turbid_difference_below(uint t, uint s, uint u) { return t < s ? 0u < u : t - s < u; }

// The de Wit cumulative value of codes 1 to 4 at t (fixed point, clamped at 0)
// compared with u.
bool turbid_fixed_cdf_below(uint code, uint t, uint u) {
    switch (code) {
        case 1u:
            return turbid_sum_below(t, turbid_fixed_s2(t), u);
        case 2u:
            return turbid_difference_below(t, turbid_fixed_s2(t), u);
        case 3u:
            return t <= 0x80000000u ? turbid_difference_below(t, turbid_fixed_s4(t), u)
                                    : turbid_sum_below(t, turbid_fixed_s4(t), u);
        default:
            return t <= 0x80000000u ? turbid_sum_below(t, turbid_fixed_s4(t), u)
                                    : turbid_difference_below(t, turbid_fixed_s4(t), u);
    }
}

// Fixed-point zenith angle t whose cumulative value first reaches u (32 steps).
uint turbid_invert_fixed_cdf(uint code, uint u) {
    uint lo = 0u;
    uint hi = 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        const uint mid = lo + ((hi - lo) >> 1);
        if (turbid_fixed_cdf_below(code, mid, u)) {
            lo = mid + 1u;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// sin, cos and acos to a few float ulps. Vulkan lets the built-ins be off by up
// to 2^-11 (lavapipe's are about 1e-4 off); these keep the leaf normals within
// 1e-6 of the C library's. Cody-Waite reduction by pi/4 and the single-precision
// minimax kernels of the Cephes library.
vec2 turbid_sin_cos(float x) {
    precise float a = abs(x);
    uint j = uint(a * 1.27323954473516);  // 4 / pi
    precise float y = float(j);
    if ((j & 1u) != 0u) {
        j += 1u;
        y += 1.0;
    }
    j &= 7u;
    precise float r = ((a - y * 0.78515625) - y * 2.4187564849853515625e-4) - y * 3.77489497744594108e-8;
    precise float z = r * r;
    precise float s = ((-1.9515295891e-4 * z + 8.3321608736e-3) * z - 1.6666654611e-1) * z * r + r;
    precise float c =
        ((2.443315711809948e-5 * z - 1.388731625493765e-3) * z + 4.166664568298827e-2) * z * z - 0.5 * z + 1.0;
    float sine = (j == 2u || j == 6u) ? c : s;
    float cosine = (j == 2u || j == 6u) ? s : c;
    if (j > 3u) sine = -sine;
    if (j == 2u || j == 4u) cosine = -cosine;
    if (x < 0.0) sine = -sine;
    return vec2(sine, cosine);
}

// asin of x in [0, 1].
float turbid_asin(float x) {
    precise float a = x;
    precise float z;
    const bool upper = a > 0.5;
    if (upper) {
        z = 0.5 * (1.0 - a);
        a = sqrt(z);
    } else {
        z = a * a;
    }
    precise float p =
        ((((4.2163199048e-2 * z + 2.4181311049e-2) * z + 4.5470025998e-2) * z + 7.4953002686e-2) * z +
         1.6666752422e-1) * z * a + a;
    if (upper) p = 1.5707963267948966 - (p + p);
    return p;
}

// acos of u in (0, 1).
float turbid_acos(float u) {
    if (u > 0.5) {
        precise float twice = 2.0 * turbid_asin(sqrt(0.5 * (1.0 - u)));
        return twice;
    }
    precise float rest = 1.5707963267948966 - turbid_asin(u);
    return rest;
}

// Leaf zenith angle of de Wit code 0 (spherical) .. 5 (uniform): (sin, cos).
vec2 turbid_leaf_zenith(uint code, uint scrambled) {
    precise float theta;
    if (code == 0u) {
        theta = turbid_acos(turbid_unit_value(scrambled));
    } else if (code == 5u) {
        theta = turbid_unit_value(scrambled) * uintBitsToFloat(0x3FC90FDBu);  // 1.5707964
    } else {
        theta = float(turbid_invert_fixed_cdf(code, scrambled)) * uintBitsToFloat(0x2FC90FDBu);  // 3.6572953e-10
    }
    return turbid_sin_cos(theta);
}

// atan2 with the C library's answer for a zero numerator over a zero denominator.
float turbid_atan2(float y, float x) { return (y == 0.0 && x == 0.0) ? y : atan(y, x); }

// Signed solid angle of a triangle seen from p (van Oosterom and Strackee).
float turbid_triangle_solid_angle(vec3 a, vec3 b, vec3 c, vec3 p) {
    precise vec3 A = vec3(a.x - p.x, a.y - p.y, a.z - p.z);
    precise vec3 B = vec3(b.x - p.x, b.y - p.y, b.z - p.z);
    precise vec3 C = vec3(c.x - p.x, c.y - p.y, c.z - p.z);
    precise float la = sqrt(A.x * A.x + A.y * A.y + A.z * A.z);
    precise float lb = sqrt(B.x * B.x + B.y * B.y + B.z * B.z);
    precise float lc = sqrt(C.x * C.x + C.y * C.y + C.z * C.z);
    precise float num =
        ((B.y * C.z - B.z * C.y) * A.x + (B.z * C.x - C.z * B.x) * A.y) + (B.x * C.y - B.y * C.x) * A.z;
    precise float ac = A.x * C.x + A.y * C.y + A.z * C.z;
    precise float bc = B.x * C.x + B.y * C.y + B.z * C.z;
    precise float ab = A.x * B.x + A.y * B.y + A.z * B.z;
    precise float den = ac * lb + (bc * la + (ab * lc + (la * lb) * lc));
    precise float angle = 2.0 * turbid_atan2(num, den);
    return angle;
}

// True when p lies on the triangle (within its plane and barycentric bounds).
bool turbid_point_on_triangle(vec3 a, vec3 b, vec3 c, vec3 p) {
    precise vec3 e1 = vec3(b.x - a.x, b.y - a.y, b.z - a.z);
    precise vec3 e2 = vec3(c.x - a.x, c.y - a.y, c.z - a.z);
    precise float nx = e1.y * e2.z - e1.z * e2.y;
    precise float ny = e1.z * e2.x - e1.x * e2.z;
    precise float nz = e1.x * e2.y - e1.y * e2.x;
    precise float nn = (ny * ny + nx * nx) + nz * nz;
    if (!(nn > uintBitsToFloat(0x1E3CE508u))) return false;  // 1e-20
    precise vec3 d = vec3(p.x - a.x, p.y - a.y, p.z - a.z);
    precise float dist = nz * d.z + (ny * d.y + nx * d.x);
    precise float dist_limit = uintBitsToFloat(0x2B8CBCCCu) * nn;  // 1e-12
    if (dist * dist > dist_limit) return false;
    precise float d11 = e1.x * e1.x + e1.y * e1.y + e1.z * e1.z;
    precise float d12 = e1.x * e2.x + e1.y * e2.y + e1.z * e2.z;
    precise float d22 = e2.x * e2.x + e2.y * e2.y + e2.z * e2.z;
    precise float den = d11 * d22 - d12 * d12;
    if (!(den > uintBitsToFloat(0x1E3CE508u))) return false;  // 1e-20
    precise float q1 = (e1.y * d.y + e1.x * d.x) + e1.z * d.z;
    precise float q2 = e2.z * d.z + (e2.x * d.x + e2.y * d.y);
    precise float v = (d22 * q1 - d12 * q2) / den;
    precise float w = (d11 * q2 - d12 * q1) / den;
    precise float vw = v + w;
    const float edge = -uintBitsToFloat(0x358637BDu);  // -1e-6
    return v >= edge && w >= edge && vw <= uintBitsToFloat(0x3F800008u);  // 1.000001
}

#endif
