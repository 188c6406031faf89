/*
 * Checks a scene against the spectra a run is going to read and throws when something is lacking.
 * The caller states its use, which backward runs derive from the scene's emission mode; the checks
 * then go from the built state and band count to the tables, whose layout depends on that count.
 */
#include "embree/run_checks.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qaro::embree {
namespace {

backend::SceneSpectra scene_spectra(const EmbreeSceneManager& scene, const SpectralUse& use) {
    // Filled by position, so the order must follow the struct's fields. The last flag needs both a
    // run that reads emissivity and usable temperatures.
    return {scene.materials,
            scene.spectral_params,
            scene.n_bands,
            scene.emitter,
            scene.sky_selection(),
            scene.band_wavelengths_,
            use.emissivity && scene.primitive_temperatures_usable()};
}

}  // namespace

SpectralUse backward_spectral_use(const EmbreeSceneManager& scene) {
    SpectralUse use;
    // Mode 0 reads sun and sky, mode 1 sky and emissivity, mode 2 none of the three.
    use.sun = scene.emission_mode == 0;
    use.sky = scene.emission_mode != 2;
    use.emissivity = scene.emission_mode == 1;
    return use;
}

void check_scene_for_run(const EmbreeSceneManager& scene, const SpectralUse& use) {
    if (!scene.built || scene.scene == nullptr) throw std::runtime_error("Embree: build the scene before running");
    if (scene.n_bands < 1) throw std::invalid_argument("Embree scene band count must be positive");
    const backend::SceneSpectra spectra = scene_spectra(scene, use);
    std::vector<int> instance_materials;
    instance_materials.reserve(scene.instance_info.size());
    for (const auto& instance : scene.instance_info) instance_materials.push_back(instance.material_id);
    backend::require_used_materials_in_table(spectra, instance_materials, scene.optical_media, use);
    backend::require_light_spectra_in_table(spectra, use);
    // Scenes with optical turbid media take a band without a wavelength as one
    // that emits nothing; surface-only scenes refuse it.
    if (use.emissivity && scene.optical_media.empty()) backend::require_wavelength_per_band(spectra);
}

}  // namespace qaro::embree
