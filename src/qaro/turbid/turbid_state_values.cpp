/*
 * Translates between state fields and their names through a single table, so both directions
 * agree.
 */
#include "turbid/turbid_state_values.hpp"

#include <stdexcept>

namespace qaro::backend {

namespace {
// Indexed by enum value: temperature is 6 and sits at index 6. Reordering one side alone would
// mislabel values without a compile error.
constexpr const char* kFieldNames[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar",        "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature",     "an",                 "gs",          "ci",
    "phi_f",           "sensible_heat",      "latent_heat",        "emitted_longwave"};
}

const char* turbid_state_field_name(TurbidStateField field) {
    const auto code = static_cast<size_t>(field);
    // A cast can produce a value such as 14, which would read past the table.
    if (code >= kTurbidStateFieldCount) throw std::invalid_argument("unknown Turbid state field");
    return kFieldNames[code];
}

std::optional<TurbidStateField> find_turbid_state_field(const std::string& name) {
    for (size_t code = 0; code < kTurbidStateFieldCount; ++code)
        if (name == kFieldNames[code]) return static_cast<TurbidStateField>(code);
    return std::nullopt;
}

}  // namespace qaro::backend
