/*
 * Looks up quality presets by name in a fixed table and rejects sampling configurations whose
 * counts are zero or too large to index.
 */
#include "turbid/turbid_sampling_config.hpp"

#include <stdexcept>

#include "core/checks.hpp"

namespace qaro::backend {

namespace {
constexpr TurbidQualityLevel kQualityLevels[] = {
    {"preview", 0, 512},
    {"standard", 1, 4096},
    {"high", 2, 16384},
};
}

const TurbidQualityLevel* find_turbid_quality(const std::string& name) {
    // Matching is case-sensitive, and the returned pointer stays valid after the call because the
    // table is static.
    for (const TurbidQualityLevel& level : kQualityLevels)
        if (name == level.name) return &level;
    return nullptr;
}

void validate_turbid_sampling_config(const TurbidSamplingConfig& config) {
    if (config.quality > 2) throw std::invalid_argument("unknown Turbid quality");
    if (config.sample_budget == 0) throw std::invalid_argument("Turbid accepted sample budget must be positive");
    // At the limit, 4194303 x 1024 = 4294966272 fits 32 bits; one more sample gives 2^32, which
    // does not.
    if (config.sample_budget > kTurbidMaxSampleBudget)
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit");
    if (config.orientation_theta_bins == 0 || config.orientation_phi_bins == 0)
        throw std::invalid_argument("Turbid orientation dimensions must be positive");
    if (config.max_samples_per_leaf_cell == 0)
        throw std::invalid_argument("Turbid maximum samples per leaf cell must be positive");
    // Widened before multiplying, since 65536 x 65536 bins would wrap to 0 in 32 bits.
    require_native_index(uint64_t{config.orientation_theta_bins} * config.orientation_phi_bins, "Turbid orientation");
}

}  // namespace qaro::backend
