#include "optix/run_spectra_checks.hpp"

#include <vector>

#include "optix/scene_manager.hpp"

namespace qaro::optix {

backend::SpectralUse backward_spectral_use(const SceneManager& scene) {
    backend::SpectralUse use;
    use.sun = scene.primitive_mode() == 0;
    use.sky = scene.primitive_mode() != 2;
    use.emissivity = scene.primitive_mode() == 1;
    return use;
}

backend::SpectralUse photon_spectral_use() {
    backend::SpectralUse use;
    use.sun = true;
    use.sky = true;
    return use;
}

void check_scene_spectra(const SceneManager& scene, const backend::SpectralUse& use) {
    // The device sees the sun only once the emitter is uploaded.
    EmitterData sun = scene.emitter;
    if (scene.num_emitters() == 0) sun.direction = {0.0f, 0.0f, 0.0f};
    const backend::SceneSpectra spectra{
        scene.materials,
        scene.spectral_params,
        scene.num_bands,
        sun,
        SkySelection{scene.directional_sky_offset, scene.hw_sky_offset, scene.sky_offset, scene.hw_sun_direction},
        scene.band_wavelengths(),
        use.emissivity && !scene.primitive_temperatures.empty()};
    // The device programs index the material table with the material of every
    // mesh an instance places, unchecked.
    std::vector<int> instance_materials;
    instance_materials.reserve(scene.instances.size());
    for (const backend::SceneInstance& instance : scene.instances)
        instance_materials.push_back(scene.meshes.at(static_cast<size_t>(instance.mesh_id)).material_id);
    backend::require_used_materials_in_table(spectra, instance_materials, scene.optical_media, use);
    backend::require_light_spectra_in_table(spectra, use);
    // The device programs read a wavelength for every band, media or not.
    if (use.emissivity) backend::require_wavelength_per_band(spectra);
}

}  // namespace qaro::optix
