#include "embree/run_checks.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qaro::embree {
namespace {

backend::SceneSpectra scene_spectra(const EmbreeSceneManager& scene, const SpectralUse& use) {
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
    use.sun = scene.emission_mode == 0;
    use.sky = scene.emission_mode != 2;
    use.emissivity = scene.emission_mode == 1;
    return use;
}

void check_scene_for_run(const EmbreeSceneManager& scene, const SpectralUse& use) {
    if (!scene.built || scene.scene == nullptr) throw std::runtime_error("Embree: build the scene before running");
    if (scene.n_bands < 1) throw std::invalid_argument("Embree scene band count must be positive");
    const backend::SceneSpectra spectra = scene_spectra(scene, use);
    const size_t n_materials = scene.materials.size();
    std::vector<bool> checked(n_materials, false);
    for (size_t i = 0; i < scene.instance_info.size(); ++i) {
        const int id = scene.instance_info[i].material_id;
        if (id < 0 || static_cast<size_t>(id) >= n_materials)
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", which is not in the scene's " + std::to_string(n_materials) +
                                        " materials");
        if (checked[id]) continue;
        checked[id] = true;
        backend::require_material_spectra_in_table(spectra, id, use);
    }
    // The leaf material of every optical turbid medium scatters (and emits) inside its volumes.
    for (const OpticalTurbidMediumData& medium : scene.optical_media) {
        const int id = medium.material_id;
        if (id < 0 || static_cast<size_t>(id) >= n_materials || checked[id]) continue;
        checked[id] = true;
        backend::require_material_spectra_in_table(spectra, id, use);
    }
    backend::require_light_spectra_in_table(spectra, use);
    // Scenes with optical turbid media take a band without a wavelength as one
    // that emits nothing; surface-only scenes refuse it.
    if (use.emissivity && scene.optical_media.empty()) backend::require_wavelength_per_band(spectra);
}

}  // namespace qaro::embree
