/*
 * Rejects a scene's spectral data by throwing std::invalid_argument before a run can read outside
 * the table or use values outside their domain. Materials and light sources follow the same path:
 * the offset and length of a block are tested against the table size first, and only then are its
 * values examined through a raw pointer. The SpectralUse flags decide which blocks count as read,
 * so an unused sun or sky is not examined. The functions keep no state between calls and leave the
 * scene unchanged.
 */
#include "core/scene_spectra_checks.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/input_checks.hpp"
#include "core/sky_checks.hpp"
#include "core/spectral_domains.hpp"

namespace qaro::backend {
namespace {

// A material emits in thermal mode when some temperature applies to it.
bool may_emit(const MaterialData& m, bool primitive_temperatures) {
    // The last two parameters count only as a pair: with params[2] at zero and just one of them
    // positive, the result is false.
    return primitive_temperatures || m.params[2] > 0.0f || (m.params[3] > 0.0f && m.params[4] > 0.0f);
}

void require_sky(const SceneSpectra& scene) {
    const SkySelection& sky = scene.sky;
    // Held in 64 bits so that the block lengths multiplied from it below do not overflow int.
    const int64_t n = scene.n_bands;
    const float* S = scene.table.data();
    // The first non-negative offset wins, in the order tabulated, parametric, uniform; if all are
    // negative, no sky is checked.
    if (sky.tabulated >= 0) {
        require_spectral_block(scene.table, "tabulated sky", sky.tabulated, n * kSkyTableSize);
        require_light_spectrum(S, sky.tabulated, n * kSkyTableSize, "tabulated sky");
    } else if (sky.parametric >= 0) {
        require_spectral_block(scene.table, "parametric sky", sky.parametric, n * kSkyCoefficients);
        require_parametric_sky_domain(S, sky.parametric, scene.n_bands);
    } else if (sky.uniform >= 0) {
        require_spectral_block(scene.table, "uniform sky", sky.uniform, n);
        require_light_spectrum(S, sky.uniform, n, "uniform sky");
    }
}

}  // namespace

void require_spectral_block(const std::vector<float>& table, const std::string& item, int64_t offset,
                            int64_t length) {
    const int64_t size = static_cast<int64_t>(table.size());
    // An empty block passes at any offset, even a negative one, so a material from which nothing
    // is read needs no valid offset.
    if (length <= 0) return;
    // The end is exclusive: in a table of 100 values, offset 90 with length 10 passes, while
    // offset 91 throws.
    if (offset < 0 || offset + length > size)
        throw std::invalid_argument(item + " spectral block [" + std::to_string(offset) + ", " +
                                    std::to_string(offset + length) + ") lies outside the spectral table of " +
                                    std::to_string(size) + " values");
}

void require_material_spectra_in_table(const SceneSpectra& scene, int id, const SpectralUse& use) {
    // The id is not range-checked here; callers must have done that.
    const MaterialData& m = scene.materials[id];
    const int64_t n = scene.n_bands;
    const int own_blocks = material_spectral_blocks(m.type);
    int64_t blocks = own_blocks;
    // A type without blocks of its own still has one read for its emissivity if it may emit.
    if (use.emissivity && blocks < 1 && may_emit(m, scene.primitive_temperatures)) blocks = 1;
    // With 2 blocks, 10 bands and values_per_material 30, the range check covers 30 values rather
    // than 20.
    const int64_t values = std::max<int64_t>(blocks * n, use.values_per_material);
    require_spectral_block(scene.table, "material " + std::to_string(id), m.spectral_offset, values);
    if (blocks > 0) require_material_spectra(m, id, scene.table.data(), scene.n_bands, own_blocks > 0 ? 0 : 1);
}

void require_used_materials_in_table(const SceneSpectra& scene, const std::vector<int>& instance_materials,
                                     const std::vector<OpticalTurbidMediumData>& media, const SpectralUse& use) {
    const size_t n_materials = scene.materials.size();
    // Shared by both loops, so a material used by many instances and media is checked once.
    std::vector<bool> checked(n_materials, false);
    for (size_t i = 0; i < instance_materials.size(); ++i) {
        const int id = instance_materials[i];
        if (id < 0 || static_cast<size_t>(id) >= n_materials)
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", which is not in the scene's " + std::to_string(n_materials) +
                                        " materials");
        if (checked[id]) continue;
        checked[id] = true;
        require_material_spectra_in_table(scene, id, use);
    }
    // The leaf material of every optical turbid medium scatters (and emits) inside its volumes.
    for (const OpticalTurbidMediumData& medium : media) {
        const int id = medium.material_id;
        // The range tests must come before checked[id]. Unlike an instance, a medium with an id
        // outside the list is skipped without an error.
        if (id < 0 || static_cast<size_t>(id) >= n_materials || checked[id]) continue;
        checked[id] = true;
        require_material_spectra_in_table(scene, id, use);
    }
}

void require_light_spectra_in_table(const SceneSpectra& scene, const SpectralUse& use) {
    const float3 sun = scene.emitter.direction;
    if (use.sun && (sun.x != 0.0f || sun.y != 0.0f || sun.z != 0.0f)) {
        require_spectral_block(scene.table, "emitter", scene.emitter.spectral_offset, scene.n_bands);
        require_light_spectrum(scene.table.data(), scene.emitter.spectral_offset, scene.n_bands, "emitter");
    }
    if (use.sky) require_sky(scene);
    if (use.emissivity) {
        // Ten bands with eight wavelengths give 8, keeping the read inside the array; the shortage
        // itself is reported by require_wavelength_per_band. A negative band count becomes 0
        // before the cast, which would otherwise make it huge.
        const size_t read = std::min(scene.band_wavelengths.size(), static_cast<size_t>(std::max(scene.n_bands, 0)));
        require_thermal_wavelengths(scene.band_wavelengths.data(), read);
    }
}

void require_wavelength_per_band(const SceneSpectra& scene) {
    // Surplus wavelengths are accepted.
    if (scene.band_wavelengths.size() >= static_cast<size_t>(std::max(scene.n_bands, 0))) return;
    throw std::invalid_argument("thermal emission needs one band wavelength per band (" +
                                std::to_string(scene.n_bands) + " bands, " +
                                std::to_string(scene.band_wavelengths.size()) + " wavelengths)");
}

}  // namespace qaro::backend
