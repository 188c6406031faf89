#pragma once
// Leaf normal met by a ray inside an optical turbid medium: the inclination
// follows the medium's leaf-angle distribution and the leaf is accepted with
// probability |n . d|, the projected area it offers the ray.
#include <cmath>
#include <cstdint>

#include "core/sampling.hpp"
#include "core/shared/optical_formulas.h"
#include "core/vec.hpp"

namespace qaro {

struct LeafNormalSample {
    float3 drawn;     // as sampled, upper hemisphere (z >= 0)
    float3 facing;    // turned toward the arriving ray
    bool back_side;   // the ray strikes the leaf's back face (drawn faced away)
};

// Inclination from the leaf-angle density: 0 spherical (sin), 5 uniform, 1 to 4
// by rejection against (1 + a cos(k theta)) / 2: planophile, erectophile,
// plagiophile, extremophile. 64 failed rejections give a horizontal leaf.
QARO_HD float sample_leaf_inclination(int32_t leaf_angle_type, RNG& rng) {
    const float half_pi = 1.5707964f;
    if (leaf_angle_type == 0) return std::acos(rng.next_float());
    if (leaf_angle_type == 5) return rng.next_float() * half_pi;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = rng.next_float() * half_pi;
        if (rng.next_float() <= shared::leaf_inclination_acceptance(leaf_angle_type, theta)) return theta;
    }
    return 0.0f;
}

QARO_HD LeafNormalSample sample_leaf_normal(int32_t leaf_angle_type, const float3& direction, RNG& rng) {
    float3 n{0.0f, 0.0f, 1.0f};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const float theta = sample_leaf_inclination(leaf_angle_type, rng);
        const float phi = 6.2831855f * rng.next_float();
        const float st = std::sin(theta);
        const float3 candidate{st * std::cos(phi), st * std::sin(phi), std::cos(theta)};
        if (rng.next_float() <= std::fabs(dot(candidate, direction))) {
            n = candidate;
            break;
        }
    }
    LeafNormalSample out;
    out.drawn = n;
    out.back_side = dot(n, -direction) < 0.0f;
    out.facing = out.back_side ? -n : n;
    return out;
}

}  // namespace qaro
