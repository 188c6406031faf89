#include "embree/run_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sky_checks.hpp"
#include "core/spectral_domains.hpp"

namespace qaro::embree {
namespace {

void require_block(const EmbreeSceneManager& scene, const std::string& item, int64_t offset, int64_t length) {
    const int64_t size = static_cast<int64_t>(scene.spectral_params.size());
    if (length <= 0) return;
    if (offset < 0 || offset + length > size)
        throw std::invalid_argument(item + " spectral block [" + std::to_string(offset) + ", " +
                                    std::to_string(offset + length) + ") lies outside the spectral table of " +
                                    std::to_string(size) + " values");
}

// A material emits in thermal mode when some temperature applies to it.
bool may_emit(const MaterialData& m, bool primitive_temperatures) {
    return primitive_temperatures || m.params[2] > 0.0f || (m.params[3] > 0.0f && m.params[4] > 0.0f);
}

void check_material(const EmbreeSceneManager& scene, int id, const SpectralUse& use, bool primitive_temperatures) {
    const MaterialData& m = scene.materials[id];
    const int64_t n = scene.n_bands;
    int64_t blocks = material_spectral_blocks(m.type);
    if (use.emissivity && blocks < 1 && may_emit(m, primitive_temperatures)) blocks = 1;
    const int64_t values = std::max<int64_t>(blocks * n, use.values_per_material);
    require_block(scene, "material " + std::to_string(id), m.spectral_offset, values);
    if (blocks > 0)
        backend::require_material_spectra(m, id, scene.spectral_params.data(), scene.n_bands,
                                          material_spectral_blocks(m.type) > 0 ? 0 : 1);
}

void check_sky(const EmbreeSceneManager& scene) {
    const SkySelection sky = scene.sky_selection();
    const int64_t n = scene.n_bands;
    const float* S = scene.spectral_params.data();
    if (sky.tabulated >= 0) {
        require_block(scene, "tabulated sky", sky.tabulated, n * kSkyTableSize);
        backend::require_light_spectrum(S, sky.tabulated, n * kSkyTableSize, "tabulated sky");
    } else if (sky.parametric >= 0) {
        require_block(scene, "parametric sky", sky.parametric, n * kSkyCoefficients);
        require_parametric_sky_domain(S, sky.parametric, scene.n_bands);
    } else if (sky.uniform >= 0) {
        require_block(scene, "uniform sky", sky.uniform, n);
        backend::require_light_spectrum(S, sky.uniform, n, "uniform sky");
    }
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
    const size_t n_materials = scene.materials.size();
    const bool primitive_temperatures = use.emissivity && scene.primitive_temperatures_usable();
    std::vector<bool> checked(n_materials, false);
    for (size_t i = 0; i < scene.instance_info.size(); ++i) {
        const int id = scene.instance_info[i].material_id;
        if (id < 0 || static_cast<size_t>(id) >= n_materials)
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", which is not in the scene's " + std::to_string(n_materials) +
                                        " materials");
        if (checked[id]) continue;
        checked[id] = true;
        check_material(scene, id, use, primitive_temperatures);
    }
    // The leaf material of every optical turbid medium scatters (and emits) inside its volumes.
    for (const OpticalTurbidMediumData& medium : scene.optical_media) {
        const int id = medium.material_id;
        if (id < 0 || static_cast<size_t>(id) >= n_materials || checked[id]) continue;
        checked[id] = true;
        check_material(scene, id, use, primitive_temperatures);
    }
    const float3 sun = scene.emitter.direction;
    if (use.sun && (sun.x != 0.0f || sun.y != 0.0f || sun.z != 0.0f)) {
        require_block(scene, "emitter", scene.emitter.spectral_offset, scene.n_bands);
        backend::require_light_spectrum(scene.spectral_params.data(), scene.emitter.spectral_offset, scene.n_bands,
                                        "emitter");
    }
    if (use.sky) check_sky(scene);
    // Scenes with optical turbid media take a band without a wavelength as one
    // that emits nothing; surface-only scenes refuse it.
    if (use.emissivity && scene.optical_media.empty() &&
        scene.band_wavelengths_.size() < static_cast<size_t>(scene.n_bands))
        throw std::invalid_argument("thermal emission needs one band wavelength per band (" +
                                    std::to_string(scene.n_bands) + " bands, " +
                                    std::to_string(scene.band_wavelengths_.size()) + " wavelengths)");
}

}  // namespace qaro::embree
