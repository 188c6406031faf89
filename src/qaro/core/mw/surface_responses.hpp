#pragma once
// What a microwave path meets at a soil or trunk surface, from the material's
// parameters at one incidence: the host evaluators' rows (evaluators.hpp)
// without their tables, for device programs that evaluate the models per hit.
#include <cmath>

#include "core/mw/bounds.hpp"
#include "core/mw/fresnel.hpp"
#include "core/mw/soil_surface.hpp"
#include "core/mw/trunk.hpp"
#include "core/mw/trunk_ground.hpp"
#include "core/mw/trunk_permittivity.hpp"
#include "core/mw/wavenumber.hpp"
#include "core/shared/microwave_formulas.h"
#include "core/vec.hpp"

namespace qaro::mw {

// A soil's passive emission at cosine mu, with the smooth surface's
// reflectivities of the same permittivity (the bound of its coherent part).
struct SoilPassiveResponse {
    SoilEmission emission;
    FresnelReflectivity smooth;
};

QARO_HD SoilPassiveResponse soil_passive_response(float frequency, const SoilParameters& soil, float mu) {
    const float temperature = effective_soil_temperature(soil);
    const Permittivity eps = soil_permittivity(soil, frequency, false, temperature);
    const float m = incidence_cosine(mu);
    return {soil_emission(soil, eps, temperature, m), fresnel_reflectivity(m, eps)};
}

// Its sigma0 at cosine mu (the permittivity of the active soil rows).
QARO_HD SoilBackscatter soil_backscatter_response(float frequency, const SoilParameters& soil, float mu) {
    const Permittivity eps = soil_permittivity(soil, frequency, true, effective_soil_temperature(soil));
    return soil_backscatter(frequency, soil, eps, incidence_cosine(mu));
}

// The coherent reflectivities of the ground under a trunk at cosine mu (the
// trunk-ground model's permittivity and roughness loss).
QARO_HD GroundReflection soil_coherent_response(float frequency, const SoilParameters& soil, float mu) {
    const Permittivity eps = soil_permittivity(soil, frequency, true, soil.surface_temperature);
    return ground_reflection(eps, free_space_wavenumber(frequency), soil.rms_height, incidence_cosine(mu));
}

QARO_HD TrunkEmission trunk_emission_response(float frequency, const TrunkParameters& trunk, float mu) {
    const Permittivity eps = trunk_permittivity(frequency, trunk.wood_moisture, trunk.temperature);
    return trunk_emission(eps, trunk.temperature, incidence_cosine(mu));
}

// The double bounce of a radar wave along d per unit coherent reflectivity of
// the horizontal ground its specular leg reaches.
QARO_HD DoubleBounce trunk_dihedral_response(float frequency, const TrunkParameters& trunk, float3 d) {
    const float3 to_ground = shared::dihedral_ground_direction(d);
    const float cos_g = incidence_cosine(to_ground.z);
    const float sin_g = std::sqrt(at_least(1.0f - cos_g * cos_g, 0.0f));
    return trunk_dihedral_scattering(trunk_scattering(frequency, trunk), d, to_ground, cos_g, sin_g);
}

QARO_HD TrunkPowers trunk_backscatter_response(float frequency, const TrunkParameters& trunk, float3 d) {
    return trunk_backscatter(trunk_scattering(frequency, trunk), d);
}

}  // namespace qaro::mw
