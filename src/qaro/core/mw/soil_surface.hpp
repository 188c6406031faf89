#pragma once
// Bare-soil surface model: emission of a rough surface and empirical backscatter.
#include <cmath>

#include "core/mw/bounds.hpp"
#include "core/mw/fresnel.hpp"
#include "core/mw/permittivity.hpp"
#include "core/mw/soil_permittivity.hpp"
#include "core/mw/wavenumber.hpp"
#include "core/vec.hpp"

namespace qaro::mw {

constexpr int kSoilParameterCount = 12;

struct SoilParameters {
    float sand;                 // fraction of 1
    float clay;                 // fraction of 1
    float moisture;             // volumetric, m3/m3
    float roughness_h;          // emission roughness height parameter
    float roughness_nv;         // roughness exponent, vertical polarisation
    float roughness_nh;         // roughness exponent, horizontal polarisation
    float roughness_q;          // polarisation mixing
    float surface_temperature;  // K
    float deep_temperature;     // K
    float permittivity_model;   // selector, see soil_permittivity_model
    float rms_height;           // m
};

// The first 12 values of a soil parameter vector (the twelfth is not read).
QARO_HD SoilParameters read_soil_parameters(const float* p) {
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]};
}

QARO_HD Permittivity soil_permittivity(const SoilParameters& soil, float frequency, bool hallikainen_offered,
                                       float dobson_temperature) {
    return soil_permittivity(soil_permittivity_model(soil.permittivity_model, hallikainen_offered), frequency,
                             soil.sand, soil.clay, soil.moisture, dobson_temperature);
}

// Emitting temperature: the deep temperature for dry soil, moving to the
// surface temperature as the moisture reaches 0.3.
QARO_HD float effective_soil_temperature(const SoilParameters& soil) {
    const float weight = at_most(std::pow(at_most(soil.moisture / 0.3f, 10.0f), 0.3f), 1.0f);
    return soil.deep_temperature + (soil.surface_temperature - soil.deep_temperature) * weight;
}

struct SoilEmission {
    float tb_h;  // K
    float tb_v;  // K
    float r_h;   // rough-surface reflectivities
    float r_v;
};

// Rough-surface emission at incidence cosine mu: smooth Fresnel reflectivities
// mixed by Q and attenuated by exp(-h·mu^n).
QARO_HD SoilEmission soil_emission(const SoilParameters& soil, Permittivity eps, float temperature, float mu) {
    const FresnelReflectivity smooth = fresnel_reflectivity(mu, eps);
    const float mu_r = at_least(mu, 0.01f);
    const float q = soil.roughness_q;
    const float r_h = clamp_to(((1.0f - q) * smooth.h + q * smooth.v) *
                                   std::exp(-soil.roughness_h * std::pow(mu_r, soil.roughness_nh)),
                               0.0f, 1.0f);
    const float r_v = clamp_to(((1.0f - q) * smooth.v + q * smooth.h) *
                                   std::exp(-soil.roughness_h * std::pow(mu_r, soil.roughness_nv)),
                               0.0f, 1.0f);
    return {(1.0f - r_h) * temperature, (1.0f - r_v) * temperature, r_h, r_v};
}

struct SoilBackscatter {
    float hh;
    float hv;
    float vh;
    float vv;
};

// Empirical backscatter of Oh et al. (1992) with its constants 0.23, 0.7, 0.65
// and 1.8. The angular factor is mu^4, one power above the published form; the
// GPU runs and their users rely on this form.
QARO_HD SoilBackscatter soil_backscatter(float frequency, const SoilParameters& soil, Permittivity eps, float mu) {
    const float theta = std::acos(mu);
    const FresnelReflectivity r = fresnel_reflectivity(mu, eps);
    const FresnelReflectivity nadir = fresnel_reflectivity(1.0f, eps);
    const float gamma0 = at_least(0.5f * (nadir.h + nadir.v), 0.001f);
    const float ks = clamp_to(free_space_wavenumber(frequency) * soil.rms_height, 0.1f, 6.0f);
    const float sqrt_p =
        clamp_to(1.0f - std::pow(2.0f * theta / 3.1415927f, 1.0f / (3.0f * gamma0)) * std::exp(-ks), 0.05f, 0.99f);
    const float p = sqrt_p * sqrt_p;
    const float q = clamp_to(0.23f * std::sqrt(gamma0) * (1.0f - std::exp(-ks)), 0.0f, 0.5f);
    const float g = 0.7f * (1.0f - std::exp(-0.65f * std::pow(ks, 1.8f)));
    const float vv = at_least(mu * mu * mu * mu * g * (r.h + r.v) / sqrt_p, 0.0f);
    return {p * vv, q * vv, q * vv, vv};
}

}  // namespace qaro::mw
