#pragma once
// Per-sample values of a Turbid state: a sunlit and a shaded leaf class mixed by
// the sunlit fraction p_sun, and the spectral branch fluxes of a radiation step.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "turbid/turbid_state_token.hpp"

namespace qaro::backend {

// The fourteen per-sample quantities; every per-field loop runs in this order.
enum class TurbidStateField : uint8_t {
    absorbed_sw_top = 0,
    absorbed_sw_bottom = 1,
    absorbed_sw_direct = 2,
    apar = 3,
    absorbed_lw_top = 4,
    absorbed_lw_bottom = 5,
    temperature = 6,
    an = 7,
    gs = 8,
    ci = 9,
    phi_f = 10,
    sensible_heat = 11,
    latent_heat = 12,
    emitted_longwave = 13,
};
constexpr size_t kTurbidStateFieldCount = 14;

// Name of a field; std::invalid_argument "unknown Turbid state field" above 13.
const char* turbid_state_field_name(TurbidStateField field);
// The field whose name equals `name` exactly, if any.
std::optional<TurbidStateField> find_turbid_state_field(const std::string& name);

// One leaf class: one float per sample for each field, and the solver's
// per-sample convergence flag (0 or 1).
struct TurbidStateFieldArrays {
    std::array<std::vector<float>, kTurbidStateFieldCount> fields;
    std::vector<uint8_t> converged;

    std::vector<float>& operator[](TurbidStateField f) { return fields[static_cast<size_t>(f)]; }
    const std::vector<float>& operator[](TurbidStateField f) const { return fields[static_cast<size_t>(f)]; }
};

// Band axis and per-sample branch fluxes (sample-major: sample x bands + band).
struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<float> direct_spectrum;
    std::vector<float> diffuse_spectrum;
};

// The values a producer hands to the state upsert, which consumes them.
struct TurbidStateSoA {
    std::vector<float> p_sun;
    TurbidStateFieldArrays sunlit;
    TurbidStateFieldArrays shaded;
    TurbidRadiationSpectrum spectrum;
    uint8_t stage = static_cast<uint8_t>(turbid::TurbidWorkflowStage::generic);
    uint64_t workflow_revision = 1;
};

}  // namespace qaro::backend
