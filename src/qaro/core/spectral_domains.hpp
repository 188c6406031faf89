#pragma once
// Domains of the spectral table's values, checked when a run starts: the table
// holds numbers of any meaning until a material, the sun or a sky reads them.
//   diffuse   reflectance (emissivity in thermal mode) within [0, 1]
//   leaf      front and back reflectance and transmittance within [0, 1], and
//             reflectance + transmittance at most 1 on each side
//   RPV       rho0 and rho_c within [0, 1], k within [0, 2], Theta within [-1, 1]
//   sun, sky  irradiances and radiances within [0, kMaxRadiance]
// Each check throws std::invalid_argument naming the material or light, the
// band and the value. The blocks must lie inside the table (checked before).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/input_checks.hpp"
#include "core/material.hpp"

namespace qaro::backend {
namespace spectral_detail {

// Rounding of two values in [0, 1] that sum to 1 may exceed 1 by an ulp or so.
constexpr float kSumTolerance = 1e-6f;

[[noreturn]] inline void fail(const std::string& what, const char* rule, int band, float value) {
    throw std::invalid_argument(what + " " + rule + " (band " + std::to_string(band) + " is " +
                                input_detail::number_text(value) + ")");
}

inline void require_block_within(const std::string& what, const char* name, const float* block, int n_bands,
                                 float lo, float hi, const char* rule) {
    for (int b = 0; b < n_bands; ++b)
        if (!(block[b] >= lo && block[b] <= hi)) fail(what + " " + name, rule, b, block[b]);
}

}  // namespace spectral_detail

// Material `id` reads its blocks from S at its spectral offset (no blocks for
// `emission_blocks` 0 and an unknown type). A material of unknown type that
// emits reads one emissivity block (`emission_blocks` 1).
inline void require_material_spectra(const MaterialData& m, int id, const float* S, int n_bands,
                                     int emission_blocks = 0) {
    using spectral_detail::require_block_within;
    const std::string what = "material " + std::to_string(id);
    const float* o = S + m.spectral_offset;
    const int n = n_bands;
    switch (m.type) {
        case MaterialType::diffuse:
            require_block_within(what, "reflectance", o, n, 0.0f, 1.0f, "must lie within [0, 1]");
            return;
        case MaterialType::leaf:
            require_block_within(what, "front reflectance", o, n, 0.0f, 1.0f, "must lie within [0, 1]");
            require_block_within(what, "back reflectance", o + n, n, 0.0f, 1.0f, "must lie within [0, 1]");
            require_block_within(what, "transmittance", o + 2 * n, n, 0.0f, 1.0f, "must lie within [0, 1]");
            for (int b = 0; b < n; ++b) {
                const float t = o[2 * n + b];
                if (o[b] + t > 1.0f + spectral_detail::kSumTolerance)
                    spectral_detail::fail(what, "front reflectance + transmittance must be at most 1", b, o[b] + t);
                if (o[n + b] + t > 1.0f + spectral_detail::kSumTolerance)
                    spectral_detail::fail(what, "back reflectance + transmittance must be at most 1", b, o[n + b] + t);
            }
            return;
        case MaterialType::rpv:
            require_block_within(what, "RPV rho0", o, n, 0.0f, 1.0f, "must lie within [0, 1]");
            require_block_within(what, "RPV k", o + n, n, 0.0f, 2.0f, "must lie within [0, 2]");
            require_block_within(what, "RPV Theta", o + 2 * n, n, -1.0f, 1.0f, "must lie within [-1, 1]");
            require_block_within(what, "RPV rho_c", o + 3 * n, n, 0.0f, 1.0f, "must lie within [0, 1]");
            return;
        default:
            if (emission_blocks > 0)
                require_block_within(what, "emissivity", o, n, 0.0f, 1.0f, "must lie within [0, 1]");
            return;
    }
}

// `count` irradiance or radiance values of a light (sun, uniform or tabulated sky) from S + offset.
inline void require_light_spectrum(const float* S, int64_t offset, int64_t count, const char* what) {
    for (int64_t k = 0; k < count; ++k) {
        const float v = S[offset + k];
        if (!(v >= 0.0f && v <= kMaxRadiance))
            throw std::invalid_argument(std::string(what) + " spectral values must lie within [0, 1e12] (value " +
                                        std::to_string(k) + " is " + input_detail::number_text(v) + ")");
    }
}

}  // namespace qaro::backend
