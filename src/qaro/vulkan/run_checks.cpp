/*
 * Checks that a scene's arrays and table offsets fit together, and throws at the first mismatch.
 * Spectra of materials and lights lie in one shared float table and are addressed by offset, so
 * each range is tested against the table's size before its values are examined. The check
 * functions do not depend on one another, and scene_extent checks nothing but picks the scene's
 * size.
 */
#include "vulkan/run_checks.hpp"

#include <stdexcept>

#include "core/material.hpp"
#include "core/sky_checks.hpp"
#include "core/spectral_domains.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::vulkan {
namespace {

bool supported_type(MaterialType t) {
    return t == MaterialType::diffuse || t == MaterialType::rpv || t == MaterialType::leaf;
}

// Values [offset, offset + count) lie inside a table of `size` values.
bool inside(int64_t offset, int64_t count, size_t size) {
    // The sum is formed in 64 bits so that large int offsets do not wrap. In a table of 100
    // values, offset 90 with count 10 ends at 100 and passes; count 11 fails.
    return offset >= 0 && offset + count <= static_cast<int64_t>(size);
}

}  // namespace

void check_meshes_and_materials(const VulkanSceneManager& scene, int n_bands, const SceneCheckMessages& messages) {
    for (const VulkanSceneManager::Mesh& mesh : scene.meshes) {
        if (mesh.normals.size() != mesh.vertices.size() || mesh.normals.empty())
            throw std::runtime_error(messages.missing_normals);
        // A null message switches off its check and those after it: without material_id, this
        // mesh's material type and spectrum are not looked at either.
        if (messages.material_id == nullptr) continue;
        if (mesh.material_id < 0 || static_cast<size_t>(mesh.material_id) >= scene.materials.size())
            throw std::out_of_range(messages.material_id);
        const MaterialData& m = scene.materials[mesh.material_id];
        if (!supported_type(m.type)) throw std::runtime_error(messages.material_type);
        if (messages.material_spectrum == nullptr) continue;
        // A material with 3 blocks at 100 bands needs 300 values from its offset. The call below
        // gets only a bare pointer to the table, so this test has to come first.
        if (!inside(m.spectral_offset, static_cast<int64_t>(material_spectral_blocks(m.type)) * n_bands,
                    scene.spectral_params.size()))
            throw std::out_of_range(messages.material_spectrum);
        backend::require_material_spectra(m, mesh.material_id, scene.spectral_params.data(), n_bands);
    }
}

// Also covers materials that no mesh refers to, which check_meshes_and_materials does not reach.
void check_material_types(const VulkanSceneManager& scene, const char* message) {
    for (const MaterialData& m : scene.materials)
        if (!supported_type(m.type)) throw std::runtime_error(message);
}

void check_light_spectra(const VulkanSceneManager& scene, int n_bands) {
    const size_t n = scene.spectral_params.size();
    const int64_t B = n_bands;
    // The emitter must have a spectrum, so a negative offset fails here; for the three skies
    // below, a negative offset means that sky is absent and its checks are skipped.
    if (!inside(scene.emitter.spectral_offset, B, n))
        throw std::out_of_range("Vulkan: sun spectrum is outside the spectral parameter buffer");
    if (scene.sky_spectral_offset >= 0 && !inside(scene.sky_spectral_offset, B, n))
        throw std::out_of_range("Vulkan: sky spectrum is outside the spectral parameter buffer");
    if (scene.hw_sky_spectral_offset >= 0 && !inside(scene.hw_sky_spectral_offset, 10 * B, n))
        throw std::out_of_range("Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    if (scene.directional_sky_spectral_offset >= 0 && !inside(scene.directional_sky_spectral_offset, 512 * B, n))
        throw std::out_of_range("Vulkan: directional sky table is outside the spectral parameter buffer");
    const float* S = scene.spectral_params.data();
    backend::require_light_spectrum(S, scene.emitter.spectral_offset, B, "emitter");
    if (scene.sky_spectral_offset >= 0) backend::require_light_spectrum(S, scene.sky_spectral_offset, B, "uniform sky");
    if (scene.hw_sky_spectral_offset >= 0) require_parametric_sky_domain(S, scene.hw_sky_spectral_offset, n_bands);
    if (scene.directional_sky_spectral_offset >= 0)
        backend::require_light_spectrum(S, scene.directional_sky_spectral_offset, 512 * B, "tabulated sky");
}

void check_primitive_and_instance_inputs(const VulkanSceneManager& scene) {
    const size_t P = static_cast<size_t>(scene.n_primitives());
    const size_t I = scene.instances.size();
    // A count of zero or less becomes 0, which makes a non-empty SIF array fail below. With 5
    // bands and 200 primitives the primitive array must hold 1000 values.
    const size_t sif = static_cast<size_t>(scene.sif_band_count > 0 ? scene.sif_band_count : 0);
    // An empty array counts as not given and passes, here and in the checks that follow.
    if (!scene.primitive_temperatures.empty() && scene.primitive_temperatures.size() != P)
        throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    if (!scene.primitive_sif_spectra.empty() && scene.primitive_sif_spectra.size() != sif * P)
        throw std::runtime_error("Vulkan primitive SIF spectra have an invalid length");
    for (const std::vector<float>* v : {&scene.instance_temperature_sunlit, &scene.instance_temperature_shaded,
                                        &scene.instance_sunlit_fraction, &scene.instance_emissivity})
        if (!v->empty() && v->size() != I)
            throw std::runtime_error("Vulkan instance thermal state arrays have an invalid length");
    if (!scene.instance_sif_spectra.empty() && scene.instance_sif_spectra.size() != sif * I)
        throw std::runtime_error("Vulkan instance SIF spectra have an invalid length");
}

// Each axis falls back by itself: sizes x = 0 and y = 50 with ortho_w = 30 give 30 by 50.
void scene_extent(const VulkanSceneManager& scene, float& x, float& y) {
    x = scene.scene_x_size > 0.0f ? scene.scene_x_size : scene.sensor.ortho_w;
    y = scene.scene_y_size > 0.0f ? scene.scene_y_size : scene.sensor.ortho_h;
}

}  // namespace qaro::vulkan
