/*
 * Turns a small generator state into uniform numbers, these into directions about a normal, and
 * also nudges ray origins and books path contributions. sample_cosine_about_normal shows the
 * chain: two draws, a local direction, a frame around the normal, then the rotation to world
 * space. The state lives in the RNG the caller passes by reference, so the number and order of
 * draws decide all later values.
 */
#pragma once
// Random numbers, direction sampling, shading frames and ray-origin offsets
// shared by every renderer (host and device).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/result_records.hpp"
#include "core/sensor.hpp"
#include "core/shared/optical_formulas.h"
#include "core/vec.hpp"

namespace qaro {

// The published PCG32 generator (pcg32_random_r / pcg32_srandom_r).
struct RNG {
    uint64_t state = 0;
    // Must stay odd for the generator to reach its full period; seed ensures this by setting the
    // lowest bit.
    uint64_t inc = 1;

    QARO_HD RNG() = default;
    QARO_HD RNG(uint64_t initstate, uint64_t initseq) { seed(initstate, initseq); }

    QARO_HD void seed(uint64_t initstate, uint64_t initseq) {
        // From state 0 the first step leaves state equal to inc; initstate is then added and a
        // second step mixes it in. Both outputs are discarded.
        state = 0u;
        inc = (initseq << 1u) | 1u;
        next_u32();
        state += initstate;
        next_u32();
    }

    QARO_HD uint32_t next_u32() {
        const uint64_t old = state;
        state = old * 6364136223846793005ULL + inc;
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        // Rotates right by the top five bits of the old state. The mask keeps the left shift in 0
        // to 31: rot 5 gives 27, and rot 0 gives 0 instead of an undefined shift by 32.
        return (xorshifted >> rot) | (xorshifted << ((-rot) & 31u));
    }

    // Uniform in [0, 1]; the f32 rounding lets the largest outputs give exactly 1.
    QARO_HD float next_float() { return static_cast<float>(next_u32()) * 2.3283064e-10f; }
};

struct Frame {
    float3 t, b, n;
};

QARO_HD_ALWAYS Frame make_frame(const float3& n) {
    Frame f;
    f.n = n;
    coordinate_system(n, f.t, f.b);
    return f;
}

QARO_HD float3 sample_cosine_local(float u1, float u2) { return shared::cosine_direction_local(u1, u2); }

QARO_HD_ALWAYS float3 frame_to_world(const Frame& f, float x, float y, float z) {
    return {x * f.t.x + y * f.b.x + z * f.n.x, x * f.t.y + y * f.b.y + z * f.n.y, x * f.t.z + y * f.b.z + z * f.n.z};
}

QARO_HD_ALWAYS float world_to_frame_z(const Frame& f, float x, float y, float z) {
    return f.n.x * x + f.n.y * y + f.n.z * z;
}

// Dot products with the axes undo frame_to_world only while t, b and n are orthonormal.
QARO_HD_ALWAYS float3 world_to_frame(const Frame& f, float x, float y, float z) {
    return {f.t.x * x + f.t.y * y + f.t.z * z, f.b.x * x + f.b.y * y + f.b.z * z, world_to_frame_z(f, x, y, z)};
}

QARO_HD_ALWAYS float3 normalize_float3(float x, float y, float z) {
    // Needs a non-zero vector: a zero length makes inv infinite and the components NaN.
    const float inv = 1.0f / std::sqrt(x * x + y * y + z * z);
    return {x * inv, y * inv, z * inv};
}

QARO_HD float3 sample_cosine_about_normal(const float3& n, RNG& rng) {
    // Separate statements fix the draw order, which argument evaluation would leave open; the
    // second draw is passed first.
    const float ua = rng.next_float();
    const float ub = rng.next_float();
    const float3 l = sample_cosine_local(ub, ua);
    const Frame f = make_frame(n);
    return frame_to_world(f, l.x, l.y, l.z);
}

QARO_HD float bits_offset(float p, int k) {
    int32_t bits;
    std::memcpy(&bits, &p, sizeof(bits));
    // Steps k representable floats. Negative floats grow in magnitude as their bits increase, so
    // the sign flip makes a positive k move towards plus infinity on both sides of zero. For p = 1
    // and k = 256 the step is 2^-15.
    bits += (p < 0.0f) ? -k : k;
    float q;
    std::memcpy(&q, &bits, sizeof(q));
    return q;
}

// Self-intersection offset of secondary-ray origins (Waechter and Binder, Ray
// Tracing Gems ch. 6), pushed to the side the new ray leaves from.
QARO_HD float3 offset_ray_origin(const float3& p, const float3& n_in, float3 d) {
    const float3 n = (dot(d, n_in) < 0.0f) ? -n_in : n_in;
    const float origin = 1.0f / 32.0f, float_scale = 1.0f / 65536.0f, int_scale = 256.0f;
    const float pc[3] = {p.x, p.y, p.z};
    const float nc[3] = {n.x, n.y, n.z};
    float out[3];
    for (int i = 0; i < 3; ++i) {
        const int k = static_cast<int>(int_scale * nc[i]);
        // Float spacing shrinks towards zero, so near the origin a bit step would be too small and
        // a fixed step of nc / 65536 is used.
        out[i] = std::fabs(pc[i]) < origin ? pc[i] + nc[i] * float_scale : bits_offset(pc[i], k);
    }
    return {out[0], out[1], out[2]};
}

// Adds one contribution to the per-path scratch of the backward renderers.
// Event classes: 0 surface, 1 medium, 2 environment, 3 emission.
QARO_HD_ALWAYS void accumulate_tally(double* radiance, const backend::OpticalProductRequest& request, double* event_layers,
                              int n_bands, int order, double* order_layers, int band, int event_class,
                              double value) {
    radiance[band] += value;
    if (request.event_aov) event_layers[event_class * n_bands + band] += value;
    if (request.scattering_order) {
        // With max_output_order 3, order 9 lands in layer 4, so order_layers needs
        // (max_output_order + 2) * n_bands entries.
        const int last = request.max_output_order + 1;
        const int layer = order < last ? order : last;
        order_layers[layer * n_bands + band] += value;
    }
}

}  // namespace qaro
