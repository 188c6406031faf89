#version 460
#extension GL_GOOGLE_include_directive : require
// Per-owner statistics of a resident Turbid state, one invocation per owner and
// requested quantity. Over the owner's samples s with leaf area a, sunlit
// probability p, sunlit value x and shaded value y:
//   leaf area A = sum a, p_sun = sum a p / A,
//   mean = sum a (p x + (1 - p) y) / A, second moment = sum a (p x^2 + (1 - p) y^2) / A,
//   sunlit mean = sum a p x / sum a p (0 without sunlit area),
//   shaded mean = sum a (1 - p) y / sum a (1 - p) (0 without shaded area),
// support = sample count, converged = samples with both classes converged.
// The sums are compensated (Neumaier) in f32 so that long owner runs keep the
// accuracy of the host's double-precision reference. Values or leaf areas so
// large that a sum or a moment leaves the f32 range are summed again scaled by
// powers of two (exact), and the exponents go to the host, which scales the
// moments back in double precision.
layout(local_size_x = 128) in;

// 30 planes of sample-count floats: p_sun, 14 sunlit, 14 shaded quantities, leaf area.
layout(std430, set = 0, binding = 0) readonly buffer StatePlanes { float planes[]; };
// Bit 0: sunlit class converged; bit 1: shaded class converged.
layout(std430, set = 0, binding = 1) readonly buffer Convergence { uint convergence[]; };
// u64 owner offsets (owners + 1), little-endian words; sample counts fit the low word.
layout(std430, set = 0, binding = 2) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, set = 0, binding = 3) readonly buffer Fields { uint fields[]; };

struct Moments {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;
    float p_sun;
    int value_exponent;  // mean-like moments times 2^value_exponent, the second moment times its square
    int area_exponent;   // leaf area times 2^area_exponent
};
layout(std430, set = 0, binding = 4) writeonly buffer Output { Moments moments[]; };

layout(push_constant) uniform Push {
    uint sample_count;
    uint owner_count;
    uint field_count;
    uint zero;
} pc;

#include "dispatch_index.glsl"

const uint kLeafAreaPlane = 29u;

// Neumaier's compensated sum: total and the running correction.
struct Sum {
    float total;
    float correction;
};

Sum sum_add(Sum sum, float x) {
    precise float t = sum.total + x;
    precise float lost = abs(sum.total) >= abs(x) ? (sum.total - t) + x : (x - t) + sum.total;
    precise float correction = sum.correction + lost;
    return Sum(t, correction);
}

float sum_value(Sum sum) {
    precise float value = sum.total + sum.correction;
    return value;
}

float plane_value(uint plane, uint s) { return planes[plane * pc.sample_count + s]; }

// A plane value times 2^-exponent; unscaled when the exponent is 0.
float scaled(float value, int exponent) { return exponent == 0 ? value : ldexp(value, -exponent); }

bool finite(float x) {
    precise float magnitude = abs(x);
    return magnitude <= 3.40282347e38;
}

// The exponent that brings the largest magnitude below 1 (0 for none).
int scale_exponent(float largest) {
    int exponent = 0;
    frexp(largest, exponent);
    return largest > 0.0 ? exponent : 0;
}

struct OwnerSums {
    Sum area, sunlit_area, shaded_area, mean, second, sunlit, shaded;
};

OwnerSums owner_sums(uint begin, uint end, uint quantity, int value_exponent, int area_exponent) {
    OwnerSums t;
    t.area = Sum(0.0, 0.0);
    t.sunlit_area = Sum(0.0, 0.0);
    t.shaded_area = Sum(0.0, 0.0);
    t.mean = Sum(0.0, 0.0);
    t.second = Sum(0.0, 0.0);
    t.sunlit = Sum(0.0, 0.0);
    t.shaded = Sum(0.0, 0.0);
    for (uint s = begin; s < end; ++s) {
        const float a = scaled(plane_value(kLeafAreaPlane, s), area_exponent);
        const float p = plane_value(0u, s);
        const float x = scaled(plane_value(1u + quantity, s), value_exponent);
        const float y = scaled(plane_value(15u + quantity, s), value_exponent);
        precise float ap = a * p;
        precise float aq = a * (1.0 - p);
        precise float apx = ap * x;
        precise float aqy = aq * y;
        precise float apxx = apx * x;
        precise float aqyy = aqy * y;
        t.area = sum_add(t.area, a);
        t.sunlit_area = sum_add(t.sunlit_area, ap);
        t.shaded_area = sum_add(t.shaded_area, aq);
        t.sunlit = sum_add(t.sunlit, apx);
        t.shaded = sum_add(t.shaded, aqy);
        t.mean = sum_add(t.mean, apx);
        t.mean = sum_add(t.mean, aqy);
        t.second = sum_add(t.second, apxx);
        t.second = sum_add(t.second, aqyy);
    }
    return t;
}

Moments owner_moments(OwnerSums t) {
    Moments m;
    precise float A = sum_value(t.area);
    m.leaf_area = A;
    m.p_sun = A > 0.0 ? sum_value(t.sunlit_area) / A : 0.0;
    m.mean = A > 0.0 ? sum_value(t.mean) / A : 0.0;
    m.second_moment = A > 0.0 ? sum_value(t.second) / A : 0.0;
    const float lit = sum_value(t.sunlit_area);
    const float dark = sum_value(t.shaded_area);
    m.sunlit_mean = lit > 0.0 ? sum_value(t.sunlit) / lit : 0.0;
    m.shaded_mean = dark > 0.0 ? sum_value(t.shaded) / dark : 0.0;
    m.value_exponent = 0;
    m.area_exponent = 0;
    return m;
}

bool sum_finite(Sum s) { return finite(s.total) && finite(s.correction); }

bool in_range(OwnerSums t, Moments m) {
    return sum_finite(t.area) && sum_finite(t.sunlit_area) && sum_finite(t.shaded_area) && sum_finite(t.mean) &&
           sum_finite(t.second) && sum_finite(t.sunlit) && sum_finite(t.shaded) && finite(m.leaf_area) &&
           finite(m.p_sun) && finite(m.mean) && finite(m.second_moment) && finite(m.sunlit_mean) &&
           finite(m.shaded_mean);
}

void main() {
    const uint item = dispatch_item_index();
    if (item >= pc.owner_count * pc.field_count) return;
    const uint owner = item / pc.field_count;
    const uint quantity = fields[item % pc.field_count];
    const uint begin = owner_offsets[owner].x;
    const uint end = owner_offsets[owner + 1u].x;

    OwnerSums t = owner_sums(begin, end, quantity, 0, 0);
    Moments m = owner_moments(t);
    if (!in_range(t, m)) {
        float largest_value = 0.0, largest_area = 0.0;
        for (uint s = begin; s < end; ++s) {
            largest_area = max(largest_area, abs(plane_value(kLeafAreaPlane, s)));
            const float sunlit_value = abs(plane_value(1u + quantity, s));
            largest_value = max(largest_value, max(sunlit_value, abs(plane_value(15u + quantity, s))));
        }
        const int value_exponent = scale_exponent(largest_value);
        const int area_exponent = scale_exponent(largest_area);
        m = owner_moments(owner_sums(begin, end, quantity, value_exponent, area_exponent));
        m.value_exponent = value_exponent;
        m.area_exponent = area_exponent;
    }
    uint converged = 0u;
    for (uint s = begin; s < end; ++s)
        if ((convergence[s] & 3u) == 3u) ++converged;
    m.support = end - begin;
    m.converged = converged;
    moments[item] = m;
}
