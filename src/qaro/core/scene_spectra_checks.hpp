#pragma once
// Run-start checks of what a run reads from the spectral table, for the scene
// managers that hold the table on the host (the CPU's, and the OptiX scene's
// host copy): every instance's material is in the material list, every block a
// material, the sun or the sky reads lies inside the table and holds values of
// its domain, and thermal wavelengths are in nanometres. Each check throws
// std::invalid_argument naming the item.
#include <cstdint>
#include <string>
#include <vector>

#include "core/emitter.hpp"
#include "core/material.hpp"
#include "core/optical_turbid.hpp"
#include "core/sky.hpp"

namespace qaro::backend {

// The spectral blocks a run reads besides the materials' scattering values.
struct SpectralUse {
    bool sun = false;         // the emitter's irradiance per band
    bool sky = false;         // the selected sky's block
    bool emissivity = false;  // every material's first block, and the band wavelengths (thermal emission)
    int values_per_material = 0;  // values every material's offset is read at, whatever its type
};

// What a run reads the spectral table through.
struct SceneSpectra {
    const std::vector<MaterialData>& materials;
    const std::vector<float>& table;
    int n_bands;
    const EmitterData& emitter;  // a zero direction: no sun
    SkySelection sky;
    const std::vector<float>& band_wavelengths;  // nm
    bool primitive_temperatures;  // per-primitive temperatures apply, so any material may emit
};

// Values [offset, offset + length) of `item` lie inside the table.
void require_spectral_block(const std::vector<float>& table, const std::string& item, int64_t offset,
                            int64_t length);

// Material `id`'s blocks lie inside the table and hold values of their domains.
void require_material_spectra_in_table(const SceneSpectra& scene, int id, const SpectralUse& use);

// The materials a run reads: every instance's, which must be in the material
// list ("instance 0 uses material 1, which is not in the scene's 1 materials"),
// and every optical turbid medium's that is in it; the blocks of each lie inside
// the table and hold values of their domains. `instance_materials` holds the
// material of each instance in instance order.
void require_used_materials_in_table(const SceneSpectra& scene, const std::vector<int>& instance_materials,
                                     const std::vector<OpticalTurbidMediumData>& media, const SpectralUse& use);

// The sun, the selected sky and (for thermal emission) the band wavelengths.
void require_light_spectra_in_table(const SceneSpectra& scene, const SpectralUse& use);

// Thermal emission that reads a wavelength for every band has one per band.
void require_wavelength_per_band(const SceneSpectra& scene);

}  // namespace qaro::backend
