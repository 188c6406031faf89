#pragma once
// Material records shared by every scene manager (device layout, 22 words).
#include <cstdint>

namespace qaro {

// Values the renderers interpret; any other value scatters nothing.
enum class MaterialType : int32_t {
    diffuse = 0,  // Lambertian reflector
    rpv = 1,      // Rahman-Pinty-Verstraete reflectance
    leaf = 13,    // diffusely reflecting and transmitting leaf
};

struct MaterialData {
    MaterialType type = MaterialType::diffuse;
    int32_t spectral_offset = -1;  // first value in the spectral parameter table, -1 none
    uint32_t reserved = 0;
    // [0] leaf reflectance, [1] leaf transmittance, [2] temperature (K),
    // [3] sunlit and [4] shaded temperature (K).
    float params[19] = {};
};
static_assert(sizeof(MaterialData) == 88, "MaterialData is a fixed device layout");

// Spectral values a material of this kind keeps per band in the spectral table.
inline int material_spectral_blocks(MaterialType type) {
    switch (type) {
        case MaterialType::diffuse: return 1;
        case MaterialType::rpv: return 4;
        case MaterialType::leaf: return 3;
        default: return 0;
    }
}

}  // namespace qaro
