#pragma once
// The longwave exchange of the joint thermo-physiology solve per element, on
// the host and on the device alike: the radiative temperature and emission of
// a two-class element, the absorbed longwave of terrain and Turbid owner
// elements from a transport's received longwave, and the sunlit-fraction mix
// of the two branches.
#include <math.h>
#include <stdint.h>

#include "core/physiology/leaf_model.hpp"
#include "core/vec.hpp"

namespace qaro::physiology {

// f T_sun^4 + (1 - f) T_sh^4 in double: the fourth power of the radiative
// temperature of an element whose leaf classes differ.
QARO_HD double joint_class_mix_fourth_power(float sunlit_fraction, float t_sunlit, float t_shaded) {
    const double ts = t_sunlit, th = t_shaded;
    return (1.0 - sunlit_fraction) * th * th * th * th + sunlit_fraction * ts * ts * ts * ts;
}

// The radiative temperature (f T_sun^4 + (1 - f) T_sh^4)^(1/4) a mesh element
// publishes for its primitive.
QARO_HD float joint_radiative_temperature(float sunlit_fraction, float t_sunlit, float t_shaded) {
    return static_cast<float>(pow(joint_class_mix_fourth_power(sunlit_fraction, t_sunlit, t_shaded), 0.25));
}

// Emitted longwave radiance of a Turbid instance: eps sigma T^4 / pi, in f32
// after the fourth power.
QARO_HD float joint_instance_radiance(double fourth_power, float emissivity) {
    return static_cast<float>(fourth_power) * (emissivity * kStefanBoltzmann) * 0.31830987f;
}

QARO_HD float joint_class_mix(float sunlit_fraction, float sunlit, float shaded) {
    return sunlit_fraction * sunlit + (1.0f - sunlit_fraction) * shaded;
}

// The element's measure of two branches: the shaded one only when strictly larger.
QARO_HD float joint_larger_branch(float sunlit, float shaded) { return shaded > sunlit ? shaded : sunlit; }

// Absorbed longwave of a terrain element: the area-weighted mean of
// eps x received longwave over the terrain primitives (0 without area).
template <typename Received>
QARO_HD float joint_terrain_longwave(float emissivity, const uint32_t* primitives, uint64_t count,
                                     const float* areas, Received received) {
    double area = 0.0, weighted = 0.0;
    for (uint64_t k = 0; k < count; ++k) {
        const uint32_t p = primitives[k];
        area += areas[p];
        weighted += emissivity * areas[p] * received(p);
    }
    return area > 0.0 ? static_cast<float>(weighted / area) : 0.0f;
}

// Absorbed longwave of a Turbid owner element: the leaf-area-weighted mean of
// eps x received longwave over the owner's samples [begin, end) with their
// leaf-area weights (0 without area).
template <typename Weight, typename Received>
QARO_HD float joint_owner_longwave(float emissivity, uint64_t begin, uint64_t end, Weight weight, Received received) {
    double area = 0.0, weighted = 0.0;
    for (uint64_t k = begin; k < end; ++k) {
        const double w = weight(k);
        area += w;
        weighted += static_cast<double>(received(k)) * (static_cast<double>(emissivity) * w);
    }
    return area > 0.0 ? static_cast<float>(weighted / area) : 0.0f;
}

}  // namespace qaro::physiology
