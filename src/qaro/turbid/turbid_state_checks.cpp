/*
 * Checks Turbid state data in its two layouts, one array per field and one record per sample,
 * along with the radiation spectrum that may accompany it. Within each check, counts and pointers
 * come before contents, so the loops can index without further tests. The checks only read their
 * input and report through exceptions; the last function converts the array layout to records.
 */
#include "turbid/turbid_state_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/checks.hpp"

namespace qaro::backend {

namespace {

// All bits set stands for a sample without an id.
constexpr uint64_t kMissingId = ~uint64_t{0};

// The literal is the largest finite f32, so infinities fail the comparison, and NaN fails it
// because it compares false.
bool finite(float v) { return std::fabs(v) <= 3.4028235e38f; }

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void require_flag(uint8_t flag) {
    if (flag > 1) fail("Turbid convergence flag must be zero or one");
}

// Names of the per-sample value check; three of them are capitalised like the
// physiology outputs they come from.
constexpr const char* kValueNames[kTurbidStateFieldCount] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar",        "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature",     "An",                 "gs",          "Ci",
    "Phi_f",           "sensible_heat",      "latent_heat",        "emitted_longwave"};

// Covers the convergence flag as well as the values, so a record that passes needs no further
// check of its own.
void require_finite_record(const TurbidStateSampleRecord& record) {
    for (size_t f = 0; f < kTurbidStateFieldCount; ++f)
        if (!finite(record.values[f])) fail(std::string(kValueNames[f]) + " contains a non-finite value");
    require_flag(record.converged);
}

void check_band_axis(const TurbidRadiationSpectrum& s) {
    if (s.band_widths.size() != s.wavelengths.size()) fail("Turbid radiation wavelength/band-width count mismatch");
    for (size_t b = 0; b < s.wavelengths.size(); ++b) {
        const float w = s.wavelengths[b];
        const float width = s.band_widths[b];
        // The first band has no predecessor. Later ones must be strictly greater, so a repeated
        // wavelength fails: 500, 500 is refused at the second band.
        const bool increasing = b == 0 || w > s.wavelengths[b - 1];
        if (!finite(w) || !increasing || !finite(width) || !(width > 0.0f))
            fail("Turbid radiation bands must be finite, increasing, and positive");
    }
}

void require_branch_flux(const std::vector<float>& values) {
    for (float v : values)
        if (!finite(v) || v < 0.0f) fail("Turbid radiation branch flux must be finite and non-negative");
}

}  // namespace

void require_equal(uint64_t a, uint64_t b, const char* name) {
    if (a != b) fail(std::string(name) + " mismatch");
}

// Every field is held to the same sample count n, and an array's length is tested before its
// values are read.
void validate_turbid_state_field_arrays(const TurbidStateFieldArrays& arrays, uint64_t n) {
    if (arrays.converged.size() != n) fail("Turbid convergence count mismatch");
    for (size_t f = 0; f < kTurbidStateFieldCount; ++f) {
        const auto field = static_cast<TurbidStateField>(f);
        const std::vector<float>& values = arrays.fields[f];
        if (values.size() != n) fail(std::string("Turbid state field count mismatch: ") + turbid_state_field_name(field));
        for (float v : values)
            if (!finite(v)) fail(std::string("non-finite Turbid state field: ") + turbid_state_field_name(field));
    }
    for (uint8_t flag : arrays.converged) require_flag(flag);
}

// A spectrum without wavelengths is valid and means there is none, but widths left over without
// wavelengths are refused. The branch fluxes are not looked at here.
void validate_turbid_radiation_bands(const TurbidRadiationSpectrum& s) {
    if (s.wavelengths.empty()) {
        if (!s.band_widths.empty()) fail("partial resident Turbid radiation spectrum");
        return;
    }
    check_band_axis(s);
}

void validate_turbid_radiation_spectrum(const TurbidRadiationSpectrum& s, uint64_t n) {
    if (s.wavelengths.empty()) {
        if (!s.band_widths.empty() || !s.direct_spectrum.empty() || !s.diffuse_spectrum.empty())
            fail("partial resident Turbid radiation spectrum");
        return;
    }
    check_band_axis(s);
    // Each branch holds one value per sample and band, so 10 samples with 4 bands need 40 entries
    // in both arrays.
    const size_t m = checked_element_count({n, s.wavelengths.size()}, "Turbid radiation spectrum");
    require_native_index(m, "Turbid radiation spectrum");
    if (s.direct_spectrum.size() != m || s.diffuse_spectrum.size() != m)
        fail("Turbid radiation spectral sample count mismatch");
    require_branch_flux(s.direct_spectrum);
    require_branch_flux(s.diffuse_spectrum);
}

// All four arrays must match the sample id count, which is the reference length and may not be
// zero. Only then does the loop read them together by index.
void validate_turbid_state_values(const TurbidStateView& s) {
    if (s.contract_revision != 1) fail("incompatible Turbid contract revision");
    turbid::validate_turbid_state_token(s.token);
    const size_t n = s.sample_id_count;
    if (n == 0) fail("Turbid state must contain samples");
    require_native_index(n, "Turbid state sample");
    check_buffer(s.sample_ids, s.sample_id_count, n, "state sample_ids");
    check_buffer(s.p_sun, s.p_sun_count, n, "p_sun");
    check_buffer(s.sunlit, s.sunlit_count, n, "sunlit state");
    check_buffer(s.shaded, s.shaded_count, n, "shaded state");
    std::unordered_set<uint64_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The missing id is tested first, so it never enters the set; insert reports a repeat by
        // returning false.
        if (s.sample_ids[i] == kMissingId || !seen.insert(s.sample_ids[i]).second)
            fail("duplicate or missing stable state sample id");
        // NaN would slip through the range test below, since both of its comparisons are false for
        // it.
        if (!finite(s.p_sun[i])) fail("p_sun contains a non-finite value");
        if (s.p_sun[i] < 0.0f || s.p_sun[i] > 1.0f) fail("p_sun must be within [0, 1]");
        require_finite_record(s.sunlit[i]);
        require_finite_record(s.shaded[i]);
    }
}

std::vector<TurbidStateSampleRecord> turbid_state_sample_records(const TurbidStateFieldArrays& arrays, size_t count) {
    std::vector<TurbidStateSampleRecord> records(count);
    for (size_t i = 0; i < count; ++i) {
        // at() throws std::out_of_range when an array is shorter than count, unlike the
        // std::invalid_argument of the checks; elements beyond count are ignored.
        for (size_t f = 0; f < kTurbidStateFieldCount; ++f) records[i].values[f] = arrays.fields[f].at(i);
        records[i].converged = arrays.converged.at(i);
    }
    return records;
}

}  // namespace qaro::backend
