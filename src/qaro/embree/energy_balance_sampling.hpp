#pragma once
// What the CPU energy-balance transports share around their walks
// (core/walks/energy_walk.hpp): request checks, the scene's primitives and
// their thermal state.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/input_checks.hpp"
#include "core/radiation_input_checks.hpp"
#include "core/sky.hpp"
#include "core/sky_checks.hpp"
#include "core/vec.hpp"
#include "core/walks/energy_walk.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// A run that falls back on the scene's own sky reads its block for every band
// of the run; the block must lie inside the spectral table.
inline void require_scene_sky_bands(const EmbreeSceneManager& scene, int bands) {
    const SkySelection sky = scene.sky_selection();
    int64_t offset = -1, length = 0;
    const char* kind = "";
    if (sky.tabulated >= 0) offset = sky.tabulated, length = int64_t{kSkyTableSize} * bands, kind = "tabulated";
    else if (sky.parametric >= 0) offset = sky.parametric, length = int64_t{kSkyCoefficients} * bands, kind = "parametric";
    else if (sky.uniform >= 0) offset = sky.uniform, length = bands, kind = "uniform";
    if (offset >= 0 && offset + length > static_cast<int64_t>(scene.spectral_params.size()))
        throw std::invalid_argument(std::string("the scene's ") + kind + " sky does not hold " +
                                    std::to_string(bands) + " bands in the spectral table");
    if (sky.tabulated < 0 && sky.parametric >= 0)
        require_parametric_sky_domain(scene.spectral_params.data(), sky.parametric, bands);
}

// At least one sample per primitive, and a sun direction with finite bounded
// components (exactly zero: no sun).
inline void check_energy_balance_request(int n_samples, float sun_x, float sun_y, float sun_z) {
    backend::require_positive_count(n_samples, "n_samples");
    backend::require_sun_direction(sun_x, sun_y, sun_z);
}

// The scene's primitives as the walks start from them, in global primitive
// order, each with the Embree geometry id of its instance.
struct ScenePrimitives {
    std::vector<walks::EnergyPrimitive> list;

    explicit ScenePrimitives(const EmbreeSceneManager& scene) {
        for (const backend::PrimitiveGeometry& g : scene.primitive_geometry()) {
            walks::EnergyPrimitive p;
            p.v0 = g.v0, p.v1 = g.v1, p.v2 = g.v2, p.normal = g.normal;
            p.traced_instance = g.instance_id >= 0 && static_cast<size_t>(g.instance_id) < scene.instances.size()
                                    ? scene.instances[g.instance_id].geometry_id
                                    : shared::kNoSurface;
            p.triangle = static_cast<uint32_t>(g.primitive_id);
            list.push_back(p);
        }
    }

    // The primitive a hit lies on.
    bool met(const backend::RayHit& hit, walks::EnergyPrimitive& out) const {
        const int32_t k = hit.global_primitive_id;
        if (k < 0 || static_cast<size_t>(k) >= list.size()) return false;
        out = list[k];
        return true;
    }
};

// The temperatures and emissivities set on the scene's primitives.
inline walks::PrimitiveThermalState primitive_thermal_state(const EmbreeSceneManager& scene) {
    return {scene.primitive_temperatures.data(), static_cast<int64_t>(scene.primitive_temperatures.size()),
            scene.primitive_emissivities.data(), static_cast<int64_t>(scene.primitive_emissivities.size())};
}

}  // namespace qaro::embree
