#pragma once
// Shape and value checks of Turbid state values that need no domain. Each throws
// std::invalid_argument with a fixed message at the first failure.
#include <array>
#include <cstddef>
#include <cstdint>

#include "turbid/turbid_state_token.hpp"
#include "turbid/turbid_state_values.hpp"

namespace qaro::backend {

// Item name + " mismatch" when a differs from b.
void require_equal(uint64_t a, uint64_t b, const char* name);

// The values of one sample in one leaf class.
struct TurbidStateSampleRecord {
    std::array<float, kTurbidStateFieldCount> values{};
    uint8_t converged = 0;
};

// Non-owning view of a state's per-sample values.
struct TurbidStateView {
    uint32_t contract_revision = 1;
    turbid::TurbidStateToken token;
    const uint64_t* sample_ids = nullptr;
    size_t sample_id_count = 0;
    const float* p_sun = nullptr;
    size_t p_sun_count = 0;
    const TurbidStateSampleRecord* sunlit = nullptr;
    size_t sunlit_count = 0;
    const TurbidStateSampleRecord* shaded = nullptr;
    size_t shaded_count = 0;
};

void validate_turbid_state_field_arrays(const TurbidStateFieldArrays& arrays, uint64_t sample_count);
// The band axis only: finite, strictly increasing wavelengths with positive widths.
void validate_turbid_radiation_bands(const TurbidRadiationSpectrum& spectrum);
void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& spectrum, uint64_t sample_count);
void validate_turbid_state_values(const TurbidStateView& state);

// Record i of a leaf class holds element i of each of its arrays.
std::vector<TurbidStateSampleRecord> turbid_state_sample_records(const TurbidStateFieldArrays& arrays, size_t count);

}  // namespace qaro::backend
