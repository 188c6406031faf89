#pragma once
// Leaf-area sample candidates of Turbid owners, written once for host and device:
// the owner hashes, the owner-scrambled Sobol' coordinates, the de Wit leaf-angle
// inversion in fixed point and the closed-boundary containment test. Every value
// depends only on the owner's stream key and the candidate's global index, so a
// candidate is the same on every thread, backend and batch split. All float work
// is f32 in the written order (no fused multiply-add may change a bit).
#include <math.h>
#include <stdint.h>

#include "core/vec.hpp"

namespace qaro::turbid {

// World-space boundary corner as uploaded to the device samplers (w is 0).
struct TurbidSamplingFloat4 {
    float x, y, z, w;
};

// Candidate status: rejected (outside), accepted, or a device sampler whose
// leaf-angle transform gave up.
constexpr uint32_t kTurbidCandidateRejected = 0;
constexpr uint32_t kTurbidCandidateAccepted = 1;
constexpr uint32_t kTurbidCandidateExhausted = 2;

// lowbias32 integer hash.
QARO_HD uint32_t turbid_mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

QARO_HD uint32_t turbid_lo(uint64_t v) { return static_cast<uint32_t>(v); }
QARO_HD uint32_t turbid_hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Selects an owner's quasi-random stream; changes with the seed.
QARO_HD uint32_t turbid_stream_key(uint64_t seed, uint64_t instance_id, uint64_t component_id) {
    uint32_t h = turbid_mix(turbid_lo(seed) ^ 0x243f6a88u);
    h = turbid_mix(h ^ turbid_hi(seed) ^ 0x85a308d3u);
    h = turbid_mix(h ^ turbid_lo(instance_id) ^ 0x13198a2eu);
    h = turbid_mix(h ^ turbid_hi(instance_id) ^ 0x03707344u);
    h = turbid_mix(h ^ turbid_lo(component_id) ^ 0xa4093822u);
    return turbid_mix(h ^ turbid_hi(component_id) ^ 0x299f31d0u);
}

// High half of every sample id of an owner; the seed stays out so reseeding
// keeps the owner's ids recognisable.
QARO_HD uint32_t turbid_stable_owner_tag(uint64_t instance_id, uint64_t component_id) {
    const uint32_t a = turbid_mix(turbid_lo(instance_id) ^ (turbid_hi(instance_id) + 0x632BE59Bu));
    const uint32_t b = turbid_mix(turbid_lo(component_id) ^ (turbid_hi(component_id) + 0x85157AF5u));
    return turbid_mix(a ^ b);
}

// The five Sobol' dimensions drawn per candidate (dimension 4 is skipped).
enum TurbidSobolSlot : uint32_t { kSobolX = 0, kSobolY = 1, kSobolZ = 2, kSobolZenith = 3, kSobolAzimuth = 5 };

// Raw Sobol' value of `dimension` at Gray code g: XOR of the direction numbers
// of the set bits of g (V[0] is the highest bit).
QARO_HD uint32_t turbid_sobol_raw(uint32_t dimension, uint32_t g) {
    uint32_t v[32];
    uint32_t out = 0;
    for (uint32_t j = 0; j < 32; ++j) {
        switch (dimension) {
            case 0:
                v[j] = 0x80000000u >> j;
                break;
            case 1:
                v[j] = j == 0 ? 0x80000000u : v[j - 1] ^ (v[j - 1] >> 1);
                break;
            case 2:
                v[j] = j == 0 ? 0x80000000u : j == 1 ? 0xC0000000u : v[j - 1] ^ v[j - 2] ^ (v[j - 2] >> 2);
                break;
            case 3:
                v[j] = j == 0   ? 0x80000000u
                       : j == 1 ? 0xC0000000u
                       : j == 2 ? 0x20000000u
                                : v[j - 2] ^ v[j - 3] ^ (v[j - 3] >> 3);
                break;
            default:
                v[j] = j == 0   ? 0x80000000u
                       : j == 1 ? 0x40000000u
                       : j == 2 ? 0x60000000u
                       : j == 3 ? 0x30000000u
                                : v[j - 3] ^ v[j - 4] ^ (v[j - 4] >> 4);
                break;
        }
        if ((g >> j) & 1u) out ^= v[j];
    }
    return out;
}

// Nested (Owen-type) scramble keyed by the owner, highest bit first: each output
// bit's flip depends on every output bit above it.
QARO_HD uint32_t turbid_owen_scramble(uint32_t x, uint32_t stream_key, uint32_t salt) {
    uint32_t prefix = 0;
    uint32_t out = 0;
    for (uint32_t s = 0; s < 32; ++s) {
        const uint32_t b = 31u - s;
        const uint32_t c = 0x378D82F5u + s * 0x7A143595u;
        const uint32_t flip = turbid_mix(prefix ^ stream_key ^ c ^ salt) & 1u;
        const uint32_t bit = ((x >> b) & 1u) ^ flip;
        prefix = (prefix << 1) | bit;
        out |= bit << b;
    }
    return out;
}

QARO_HD uint32_t turbid_scrambled_sobol(uint32_t dimension, uint32_t index, uint32_t stream_key) {
    const uint32_t g = index ^ (index >> 1);
    return turbid_owen_scramble(turbid_sobol_raw(dimension, g), stream_key, dimension * 0x9e3779b9u);
}

// Open unit interval: never 0, never 1.
QARO_HD float turbid_unit_value(uint32_t v) {
    const float u = static_cast<float>(v) * 0x1p-32f + 0x1p-33f;
    return u < 0.99999994f ? u : 0.99999994f;
}

// sin(z) x 2^30 for z in radians x 2^30, CORDIC rotation on wrapping i32.
QARO_HD int32_t turbid_cordic_sin(int32_t z_in) {
    const uint32_t kAtan[10] = {843314857u, 497837829u, 263043837u, 133525159u, 67021687u,
                                33543516u,  16775851u,  8388437u,   4194283u,   2097149u};
    uint32_t x = 652032874u;
    uint32_t y = 0;
    uint32_t z = static_cast<uint32_t>(z_in);
    for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t dx = static_cast<uint32_t>(static_cast<int32_t>(x) >> i);
        const uint32_t dy = static_cast<uint32_t>(static_cast<int32_t>(y) >> i);
        const uint32_t e = i < 10 ? kAtan[i] : (1u << (30 - i));
        if (static_cast<int32_t>(z) >= 0) {
            y += dx;
            x -= dy;
            z -= e;
        } else {
            y -= dx;
            x += dy;
            z += e;
        }
    }
    return static_cast<int32_t>(y);
}

QARO_HD uint32_t turbid_abs_scaled(int32_t y, uint64_t scale) {
    const uint64_t magnitude = y < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(y)) : static_cast<uint64_t>(y);
    return static_cast<uint32_t>((magnitude * scale) >> 30);
}

// |sin 2 theta| x 2^32 / pi for theta = t (pi/2) / 2^32.
QARO_HD uint32_t turbid_fixed_s2(uint32_t t) {
    const uint64_t a = t <= 0x80000000u ? uint64_t{t} : (uint64_t{1} << 32) - t;
    const uint64_t z = (a * 0xC90FDAA2ull) >> 32;
    if (z == 0) return 0;
    return turbid_abs_scaled(turbid_cordic_sin(static_cast<int32_t>(z)), 0x517CC1B7ull);
}

// |sin 4 theta| x 2^32 / (2 pi).
QARO_HD uint32_t turbid_fixed_s4(uint32_t t) {
    uint64_t a;
    if (t <= 0x40000000u) {
        a = t;
    } else if (t <= 0x80000000u) {
        a = 0x80000000ull - t;
    } else if (t <= 0xC0000000u) {
        a = uint64_t{t} - 0x80000000ull;
    } else {
        a = (uint64_t{1} << 32) - t;
    }
    const uint64_t z = (a * 0x1921FB544ull) >> 32;  // a <= 2^30: the product fits 64 bits
    if (z == 0) return 0;
    return turbid_abs_scaled(turbid_cordic_sin(static_cast<int32_t>(z)), 0x28BE60DCull);
}

// Cumulative de Wit distribution of codes 1 to 4 in fixed point (1 = 2^32),
// clamped below at 0; a value above 32 bits stays above every U.
QARO_HD int64_t turbid_fixed_cdf(uint32_t code, uint32_t t) {
    const int64_t base = static_cast<int64_t>(t);
    int64_t value;
    switch (code) {
        case 1:
            value = base + turbid_fixed_s2(t);
            break;
        case 2:
            value = base - turbid_fixed_s2(t);
            break;
        case 3:
            value = t <= 0x80000000u ? base - turbid_fixed_s4(t) : base + turbid_fixed_s4(t);
            break;
        default:
            value = t <= 0x80000000u ? base + turbid_fixed_s4(t) : base - turbid_fixed_s4(t);
            break;
    }
    return value < 0 ? 0 : value;
}

// Fixed-point zenith angle t whose cumulative value first reaches U (32 steps).
QARO_HD uint32_t turbid_invert_fixed_cdf(uint32_t code, uint32_t u) {
    uint32_t lo = 0;
    uint32_t hi = 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        const uint32_t mid = lo + ((hi - lo) >> 1);
        if (turbid_fixed_cdf(code, mid) < static_cast<int64_t>(u)) {
            lo = mid + 1u;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Leaf zenith angle of de Wit code 0 (spherical) .. 5 (uniform) from the
// scrambled zenith coordinate.
QARO_HD void turbid_leaf_zenith(uint32_t code, uint32_t scrambled, float* sin_theta, float* cos_theta) {
    float theta;
    if (code == 0) {
        theta = acosf(turbid_unit_value(scrambled));
    } else if (code == 5) {
        theta = turbid_unit_value(scrambled) * 1.5707964f;
    } else {
        theta = static_cast<float>(turbid_invert_fixed_cdf(code, scrambled)) * 3.6572953e-10f;
    }
    *sin_theta = sinf(theta);
    *cos_theta = cosf(theta);
}

// Signed solid angle of a triangle seen from p (van Oosterom and Strackee).
QARO_HD float turbid_triangle_solid_angle(float3 a, float3 b, float3 c, float3 p) {
    const float3 A{a.x - p.x, a.y - p.y, a.z - p.z};
    const float3 B{b.x - p.x, b.y - p.y, b.z - p.z};
    const float3 C{c.x - p.x, c.y - p.y, c.z - p.z};
    const float la = sqrtf(A.x * A.x + A.y * A.y + A.z * A.z);
    const float lb = sqrtf(B.x * B.x + B.y * B.y + B.z * B.z);
    const float lc = sqrtf(C.x * C.x + C.y * C.y + C.z * C.z);
    const float num =
        ((B.y * C.z - B.z * C.y) * A.x + (B.z * C.x - C.z * B.x) * A.y) + (B.x * C.y - B.y * C.x) * A.z;
    const float ac = A.x * C.x + A.y * C.y + A.z * C.z;
    const float bc = B.x * C.x + B.y * C.y + B.z * C.z;
    const float ab = A.x * B.x + A.y * B.y + A.z * B.z;
    const float den = ac * lb + (bc * la + (ab * lc + (la * lb) * lc));
    return 2.0f * atan2f(num, den);
}

// True when p lies on the triangle (within its plane and barycentric bounds).
QARO_HD bool turbid_point_on_triangle(float3 a, float3 b, float3 c, float3 p) {
    const float3 e1{b.x - a.x, b.y - a.y, b.z - a.z};
    const float3 e2{c.x - a.x, c.y - a.y, c.z - a.z};
    const float nx = e1.y * e2.z - e1.z * e2.y;
    const float ny = e1.z * e2.x - e1.x * e2.z;
    const float nz = e1.x * e2.y - e1.y * e2.x;
    const float nn = (ny * ny + nx * nx) + nz * nz;
    if (!(nn > 1e-20f)) return false;
    const float3 d{p.x - a.x, p.y - a.y, p.z - a.z};
    const float dist = nz * d.z + (ny * d.y + nx * d.x);
    if (dist * dist > 1e-12f * nn) return false;
    const float d11 = e1.x * e1.x + e1.y * e1.y + e1.z * e1.z;
    const float d12 = e1.x * e2.x + e1.y * e2.y + e1.z * e2.z;
    const float d22 = e2.x * e2.x + e2.y * e2.y + e2.z * e2.z;
    const float den = d11 * d22 - d12 * d12;
    if (!(den > 1e-20f)) return false;
    const float q1 = (e1.y * d.y + e1.x * d.x) + e1.z * d.z;
    const float q2 = e2.z * d.z + (e2.x * d.x + e2.y * d.y);
    const float v = (d22 * q1 - d12 * q2) / den;
    const float w = (d11 * q2 - d12 * q1) / den;
    return v >= -1e-6f && w >= -1e-6f && v + w <= 1.000001f;
}

// Inside test against a closed triangle boundary (three corners per triangle):
// a point on a face counts as inside; otherwise the summed solid angle, signed
// by the boundary's orientation, is about 4 pi inside and 0 outside.
QARO_HD bool turbid_closed_boundary_contains(const TurbidSamplingFloat4* corners, uint64_t triangle_count,
                                             int32_t closed_orientation, float3 p) {
    if (triangle_count == 0) return false;
    float solid_angle = 0.0f;
    for (uint64_t t = 0; t < triangle_count; ++t) {
        const TurbidSamplingFloat4& ca = corners[3 * t];
        const TurbidSamplingFloat4& cb = corners[3 * t + 1];
        const TurbidSamplingFloat4& cc = corners[3 * t + 2];
        const float3 a{ca.x, ca.y, ca.z}, b{cb.x, cb.y, cb.z}, c{cc.x, cc.y, cc.z};
        if (turbid_point_on_triangle(a, b, c, p)) return true;
        solid_angle += turbid_triangle_solid_angle(a, b, c, p);
    }
    return static_cast<float>(closed_orientation) * solid_angle > 6.0f;
}

// What a candidate generator reads of its owner.
struct TurbidCandidateOwner {
    float bounds_min[3];
    float extent[3];  // bounds_max - bounds_min
    uint32_t leaf_angle_distribution;
    int32_t closed_orientation;
    uint32_t stream_key;
    const TurbidSamplingFloat4* corners;
    uint64_t triangle_count;
};

struct TurbidCandidateValue {
    float position[3];
    float normal[3];
    uint32_t index;
    uint32_t status;
};

// Candidate `index` of an owner: a scrambled Sobol' point of its box, accepted
// inside the closed boundary with a de Wit leaf normal and uniform azimuth.
// `inside(p)` answers the closed-boundary test (the host may answer it from a
// spatial index; the answer is that of turbid_closed_boundary_contains).
template <typename Inside>
QARO_HD TurbidCandidateValue turbid_candidate(const TurbidCandidateOwner& owner, uint32_t index, const Inside& inside) {
    TurbidCandidateValue out;
    const uint32_t key = owner.stream_key;
    const float u0 = turbid_unit_value(turbid_scrambled_sobol(kSobolX, index, key));
    const float u1 = turbid_unit_value(turbid_scrambled_sobol(kSobolY, index, key));
    const float u2 = turbid_unit_value(turbid_scrambled_sobol(kSobolZ, index, key));
    const float3 p{u0 * owner.extent[0] + owner.bounds_min[0], u1 * owner.extent[1] + owner.bounds_min[1],
                   u2 * owner.extent[2] + owner.bounds_min[2]};
    out.position[0] = p.x;
    out.position[1] = p.y;
    out.position[2] = p.z;
    out.normal[0] = 0.0f;
    out.normal[1] = 0.0f;
    out.normal[2] = 1.0f;
    out.index = index;
    out.status = kTurbidCandidateRejected;
    if (!inside(p)) return out;
    float sin_theta, cos_theta;
    turbid_leaf_zenith(owner.leaf_angle_distribution, turbid_scrambled_sobol(kSobolZenith, index, key), &sin_theta,
                       &cos_theta);
    const float phi = turbid_unit_value(turbid_scrambled_sobol(kSobolAzimuth, index, key)) * 6.2831855f;
    const float cos_phi = cosf(phi);
    const float sin_phi = sinf(phi);
    out.normal[0] = cos_phi * sin_theta;
    out.normal[1] = sin_theta * sin_phi;
    out.normal[2] = cos_theta;
    out.status = kTurbidCandidateAccepted;
    return out;
}

// The closed-boundary test over every triangle of the owner.
struct TurbidLinearBoundary {
    const TurbidCandidateOwner* owner;
    QARO_HD bool operator()(float3 p) const {
        return turbid_closed_boundary_contains(owner->corners, owner->triangle_count, owner->closed_orientation, p);
    }
};

QARO_HD TurbidCandidateValue turbid_candidate(const TurbidCandidateOwner& owner, uint32_t index) {
    return turbid_candidate(owner, index, TurbidLinearBoundary{&owner});
}

}  // namespace qaro::turbid
