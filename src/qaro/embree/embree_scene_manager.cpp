// Lifecycle and plain setters of the CPU scene.
#include "embree/embree_scene_manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/mesh_winding.hpp"
#include "core/scene_content.hpp"

namespace qaro::embree {

EmbreeSceneManager::EmbreeSceneManager() {
    device = rtcNewDevice(nullptr);
    // A throw from the constructor means the destructor does not run; with a null device there is
    // nothing to release.
    if (device == nullptr) throw std::runtime_error("Failed to create Embree device");
}

// The scenes are released before the device they belong to.
EmbreeSceneManager::~EmbreeSceneManager() {
    release_embree_scenes();
    if (device != nullptr) rtcReleaseDevice(device);
}

void EmbreeSceneManager::release_embree_scenes() {
    for (RTCScene s : mesh_scenes) {
        if (s != nullptr) rtcReleaseScene(s);
    }
    // Emptying the list, and nulling the top-level scene below, keeps a second call from releasing
    // a handle twice.
    mesh_scenes.clear();
    release_robust_mesh_scenes();
    if (scene != nullptr) rtcReleaseScene(scene);
    scene = nullptr;
}

void EmbreeSceneManager::update_spectral_params(int offset, const std::vector<float>& values) {
    // Returns before the range check, so an empty slice is accepted at whatever offset.
    if (values.empty()) return;
    const size_t size = spectral_params.size();
    // The order matters: a negative offset is refused before the cast could wrap it, and an offset
    // past the end before the unsigned subtraction could. Comparing with the room left also avoids
    // overflow in offset + size. With 10 entries and offset 8, two values fit and three throw.
    if (offset < 0 || static_cast<size_t>(offset) > size || values.size() > size - static_cast<size_t>(offset))
        throw std::out_of_range("update_spectral_params: slice lies outside the spectral table");
    std::copy(values.begin(), values.end(), spectral_params.begin() + offset);
}

void EmbreeSceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    emitter.type = type;
    emitter.direction = unit_vector_of(direction);
    emitter.spectral_offset = spectral_offset;
}

// An EmbreeTracer copies these values when constructed, so one made earlier keeps the old tile.
void EmbreeSceneManager::set_repetitive(int num_repetitions, float x_size, float y_size) {
    repetitions = num_repetitions;
    scene_x_size = x_size;
    scene_y_size = y_size;
}

// Each sky setter clears the selections that would take precedence over it,
// so the sky set last is the one the renderers use.
void EmbreeSceneManager::set_sky(int spectral_offset) {
    sky_offset = spectral_offset;
    directional_sky_offset = -1;
    hw_sky_offset = -1;
}

// The uniform sky's offset may stay set, since a directional sky takes precedence over it.
void EmbreeSceneManager::set_directional_sky(int spectral_offset) {
    directional_sky_offset = spectral_offset;
    hw_sky_offset = -1;
}

void EmbreeSceneManager::set_hw_sky(int spectral_offset, float3 sun) {
    sky_offset = -1;
    directional_sky_offset = -1;
    hw_sky_offset = spectral_offset;
    // Belongs to the parametric sky alone; the emitter keeps its own direction.
    sun_direction = unit_vector_of(sun);
}

// SIF-only takes precedence over thermal; leaving it restores the thermal setting.
void EmbreeSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    // Recorded even while SIF-only holds the mode, so that set_sif_only_mode can return to it.
    thermal = enabled;
    if (enabled && !sif_only) emission_mode = 1;
    // Testing for 1 leaves mode 2 in place when thermal is switched off during SIF-only.
    if (!enabled && emission_mode == 1) emission_mode = 0;
    band_wavelengths_ = wavelengths;
}

void EmbreeSceneManager::set_sif_only_mode(bool enabled) {
    sif_only = enabled;
    // Example: SIF-only on gives 2, thermal then switched on leaves 2, and SIF-only off gives 1.
    emission_mode = enabled ? 2 : (thermal ? 1 : 0);
}

void EmbreeSceneManager::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                  const std::vector<int>& leaf_angle_types,
                                                  const std::vector<int>& orientations,
                                                  const std::vector<float>& leaf_characteristic_lengths,
                                                  const std::vector<int>& material_medium_ids) {
    try {
        backend::replace_optical_turbid_media(optical_media, material_medium_ids_, materials.size(), leaf_area_density,
                                              leaf_angle_types, orientations, leaf_characteristic_lengths,
                                              material_medium_ids);
    } catch (...) {
        // The flags are derived from the media tables, so they are recomputed for whatever the
        // failed call left there before the error goes on to the caller.
        note_medium_boundaries();
        throw;
    }
    note_medium_boundaries();
}

void EmbreeSceneManager::note_medium_boundaries() {
    medium_boundaries_ = false;
    // One non-negative id is enough: {-1, 0} gives true, {-1, -1} or an empty table false.
    for (const int32_t id : material_medium_ids_) medium_boundaries_ = medium_boundaries_ || id >= 0;
    media_inside_boundaries_ = backend::media_inside_boundaries(meshes, material_medium_ids_, optical_media);
}

// Resets the optical description for a new run on the same geometry.
void EmbreeSceneManager::clear_for_reuse() {
    // Swapping with an empty temporary gives the storage back, which clear() need not do.
    std::vector<MaterialData>().swap(materials);
    std::vector<float>().swap(spectral_params);
    std::vector<OpticalTurbidMediumData>().swap(optical_media);
    std::vector<int32_t>().swap(material_medium_ids_);
    // Runs after the media and id tables are emptied, so the boundary flag becomes false.
    note_medium_boundaries();
    std::vector<float>().swap(band_wavelengths_);
    sky_offset = directional_sky_offset = hw_sky_offset = -1;
    sun_direction = {0.0f, 0.0f, 1.0f};
    thermal = false;
    sif_only = false;
    emission_mode = 0;
    emitter = EmitterData{};
    // A new manager starts at 1 band, but here the count drops to 0 until set_num_bands is called.
    n_bands = 0;
}

}  // namespace qaro::embree
