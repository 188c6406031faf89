#pragma once
// Content operations every scene class performs the same way on its own
// members: appending a material and replacing the optical turbid media.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/material.hpp"
#include "core/optical_turbid.hpp"

namespace qaro::backend {

// A material with the type, the offset and all scalar parameters zero; its id.
inline int append_material(std::vector<MaterialData>& materials, MaterialType type, int spectral_offset) {
    MaterialData m;
    m.type = type;
    m.spectral_offset = spectral_offset;
    materials.push_back(m);
    return static_cast<int>(materials.size() - 1);
}

// Validates against the materials of the moment; only a valid set replaces the
// media table and the material-to-medium map, a refused one leaves both.
inline void replace_optical_turbid_media(std::vector<OpticalTurbidMediumData>& media,
                                         std::vector<int32_t>& material_medium_map, size_t material_count,
                                         const std::vector<float>& leaf_area_density,
                                         const std::vector<int32_t>& leaf_angle_types,
                                         const std::vector<int32_t>& orientations,
                                         const std::vector<float>& leaf_characteristic_lengths,
                                         const std::vector<int32_t>& material_medium_ids) {
    ValidatedOpticalTurbidMedia v = validate_optical_turbid_media(
        leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths, material_medium_ids,
        material_count);
    media = std::move(v.media);
    material_medium_map = std::move(v.material_medium_ids);
}

}  // namespace qaro::backend
