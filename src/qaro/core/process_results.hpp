/*
 * Plain aggregates without behaviour: a backend fills the vectors and the reader matches them by
 * index, so entry i of the per-element arrays in one record describes the same element. Nothing
 * here ties the vector lengths together, so whoever fills a record must size those arrays alike or
 * leave them empty. A vector that is not filled stays empty, and a reader has to test for that
 * before indexing.
 */
#pragma once
// Result records of the photosynthesis and energy-balance processes that every
// backend fills and the process-request codec packs. Per-element vectors hold
// one value per element; flags are bytes holding 0 or 1.
#include <cstdint>
#include <vector>

#include "core/result_records.hpp"

namespace qaro::backend {

// Here converged is the per-element vector. The two records below call that vector
// element_converged and use converged for a single flag, so code moved between the records by
// field name changes meaning.
struct PhotosynthesisProcessResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<uint8_t> active_mask;
    std::vector<uint8_t> converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    NativeExecutionIdentity identity;
};

struct DynamicPhotosynthesisProcessResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<uint8_t> active_mask;
    std::vector<uint8_t> element_converged;
    // Conditional (sunlit/shaded) mode only; empty otherwise.
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    uint32_t iterations = 0;
    bool converged = false;
    // Starts at 0, the same value a perfectly settled run would give, so read it together with
    // iterations and converged.
    float final_max_temperature_change = 0.0f;
    NativeExecutionIdentity identity;
};

struct EnergyBalanceProcessResult {
    std::vector<float> temperature;
    std::vector<float> absorbed_shortwave_top;
    std::vector<float> absorbed_shortwave_bottom;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    std::vector<float> history;  // largest temperature change per coupling iteration
    std::vector<uint8_t> active_mask;
    std::vector<uint8_t> element_converged;
    uint32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
    NativeExecutionIdentity identity;
};

}  // namespace qaro::backend
