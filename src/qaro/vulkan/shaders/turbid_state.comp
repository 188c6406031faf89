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
// accuracy of the host's double-precision reference.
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

void main() {
    const uint item = dispatch_item_index();
    if (item >= pc.owner_count * pc.field_count) return;
    const uint owner = item / pc.field_count;
    const uint quantity = fields[item % pc.field_count];
    const uint begin = owner_offsets[owner].x;
    const uint end = owner_offsets[owner + 1u].x;

    Sum area = Sum(0.0, 0.0), sunlit_area = Sum(0.0, 0.0), shaded_area = Sum(0.0, 0.0);
    Sum mean = Sum(0.0, 0.0), second = Sum(0.0, 0.0), sunlit = Sum(0.0, 0.0), shaded = Sum(0.0, 0.0);
    uint converged = 0u;
    for (uint s = begin; s < end; ++s) {
        const float a = plane_value(kLeafAreaPlane, s);
        const float p = plane_value(0u, s);
        const float x = plane_value(1u + quantity, s);
        const float y = plane_value(15u + quantity, s);
        precise float ap = a * p;
        precise float aq = a * (1.0 - p);
        precise float apx = ap * x;
        precise float aqy = aq * y;
        precise float apxx = apx * x;
        precise float aqyy = aqy * y;
        area = sum_add(area, a);
        sunlit_area = sum_add(sunlit_area, ap);
        shaded_area = sum_add(shaded_area, aq);
        sunlit = sum_add(sunlit, apx);
        shaded = sum_add(shaded, aqy);
        mean = sum_add(mean, apx);
        mean = sum_add(mean, aqy);
        second = sum_add(second, apxx);
        second = sum_add(second, aqyy);
        if ((convergence[s] & 3u) == 3u) ++converged;
    }

    Moments m;
    m.support = end - begin;
    m.converged = converged;
    precise float A = sum_value(area);
    m.leaf_area = A;
    m.p_sun = A > 0.0 ? sum_value(sunlit_area) / A : 0.0;
    m.mean = A > 0.0 ? sum_value(mean) / A : 0.0;
    m.second_moment = A > 0.0 ? sum_value(second) / A : 0.0;
    const float lit = sum_value(sunlit_area);
    const float dark = sum_value(shaded_area);
    m.sunlit_mean = lit > 0.0 ? sum_value(sunlit) / lit : 0.0;
    m.shaded_mean = dark > 0.0 ? sum_value(shaded) / dark : 0.0;
    moments[item] = m;
}
