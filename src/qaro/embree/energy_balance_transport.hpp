#pragma once
// Radiation transport of the surface energy balance on the CPU: irradiance on
// the front (top) and back (bottom) face of every primitive of a built scene.
#include <stdexcept>
#include <string>

#include "core/result_records.hpp"
#include "core/walks/energy_walk.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

constexpr int kMaxEnergyBalanceBands = walks::kMaxEnergyBalanceBands;

// Transports need the committed Embree scene; refused before any ray is traced.
inline void require_built_scene(const EmbreeSceneManager& scene, const char* run = "energy-balance transport") {
    if (!scene.is_built() || scene.scene == nullptr)
        throw std::runtime_error(std::string("Embree: build the scene before ") + run);
}

// One band, shortwave (band_type 0: sun, uniform sky and one reflection) or
// longwave (band_type 1: sky longwave and the surfaces' thermal emission).
// Arrays are borrowed: sun_irradiance and sky_diffuse_radiance hold at least one
// value, sw_albedos one per primitive; null means absent. `max_depth` and the
// three split-optics arrays have no effect here. threads < 1: all cores.
EnergyBalanceRadiationResult render_energy_balance(EmbreeSceneManager& scene, int n_samples, int max_depth,
                                                   int band_type, const float* sun_irradiance,
                                                   const float* sky_diffuse_radiance, float sky_lw_radiance,
                                                   float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                                   const float* sw_albedos, const float* sw_reflectance,
                                                   const float* sw_back_reflectance, const float* sw_transmittance,
                                                   int threads);

// Shortwave in n_bands bands (0 to 64) with multiple scattering of up to
// max_depth events. Band-major arrays: band b of primitive i at b * P + i. The
// sun and sky arrays hold n_bands values, the directional sky 512 per band.
EnergyBalanceRadiationResult render_energy_balance_multiband(
    EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth, const float* sun_irradiance,
    const float* sky_diffuse_radiance, const float* sky_directional_table, float sun_dir_x, float sun_dir_y,
    float sun_dir_z, bool two_sided, const float* sw_albedos, const float* sw_reflectance,
    const float* sw_back_reflectance, const float* sw_transmittance, int threads);

}  // namespace qaro::embree
