#pragma once
// Tree-trunk parameters and the emission of the trunk wood.
#include "core/mw/fresnel.hpp"
#include "core/mw/permittivity.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

constexpr int kTrunkParameterCount = 7;

struct TrunkParameters {
    float radius;         // m
    float length;         // m
    float wood_moisture;  // half of it is the water volume fraction
    float temperature;    // K
    float3 axis;          // direction of the trunk axis
};

QARO_HD TrunkParameters read_trunk_parameters(const float* p) {
    return {p[0], p[1], p[2], p[3], float3{p[4], p[5], p[6]}};
}

struct TrunkEmission {
    float tb_h;  // K
    float tb_v;  // K
    float r_h;   // smooth-surface reflectivities of the wood
    float r_v;
};

QARO_HD TrunkEmission trunk_emission(Permittivity eps, float temperature, float mu) {
    const FresnelReflectivity r = fresnel_reflectivity(mu, eps);
    return {(1.0f - r.h) * temperature, (1.0f - r.v) * temperature, r.h, r.v};
}

}  // namespace qaro::mw
