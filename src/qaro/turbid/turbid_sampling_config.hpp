#pragma once
// How many leaf-area samples a Turbid domain draws per owner and how they are
// laid out for the fields built on them.
#include <cstdint>
#include <string>

namespace qaro::backend {

// Largest accepted per-owner sample budget: its 1024-fold candidate limit still
// fits 32 bits.
constexpr uint32_t kTurbidMaxSampleBudget = 4194303;

struct TurbidSamplingConfig {
    uint8_t quality = 1;  // 0 preview, 1 standard, 2 high
    uint32_t sample_budget = 4096;
    uint64_t seed = 0;
    uint32_t orientation_theta_bins = 4;
    uint32_t orientation_phi_bins = 8;
    uint32_t max_samples_per_leaf_cell = 64;
};

struct TurbidQualityLevel {
    const char* name;
    uint8_t quality;
    uint32_t default_budget;
};

// The level named exactly `name` ("preview", "standard", "high"), or null.
const TurbidQualityLevel* find_turbid_quality(const std::string& name);

// Throws std::invalid_argument (std::overflow_error for a budget above the limit)
// at the first failed test.
void validate_turbid_sampling_config(const TurbidSamplingConfig& config);

}  // namespace qaro::backend
