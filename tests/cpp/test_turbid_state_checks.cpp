// Shape and value checks of Turbid state values: field arrays, band axes,
// branch spectra and the per-sample value check, each with its exact message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "turbid/turbid_state_checks.hpp"
#include "turbid_fixtures.hpp"

using namespace qaro::backend;
using turbid_fixtures::message_of;

namespace {

// NaN compares false with every bound, so a range test such as x < 0 or x > 1 lets it through; the
// refusal cases therefore need it alongside infinity.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Builds the passing baseline for n samples: every field holds n ones and every sample has the
// flag 1. A case then spoils this, so the expected message can come only from what the case
// changed.
TurbidStateFieldArrays filled_arrays(size_t n) {
    TurbidStateFieldArrays a;
    for (auto& values : a.fields) values.assign(n, 1.0f);
    a.converged.assign(n, 1);
    return a;
}

// Fills each branch with one value per sample and band, so 2 samples on 2 bands give 4 direct and
// 4 diffuse values. With n = 0 the axis is kept while both branches stay empty.
TurbidRadiationSpectrum spectrum(std::vector<float> wavelengths, std::vector<float> widths, size_t n) {
    TurbidRadiationSpectrum s;
    s.direct_spectrum.assign(n * wavelengths.size(), 0.5f);
    s.diffuse_spectrum.assign(n * wavelengths.size(), 0.25f);
    // The axis vectors are moved last because the sample arrays above are sized from wavelengths;
    // a moved-from vector could no longer be relied on for its length.
    s.wavelengths = std::move(wavelengths);
    s.band_widths = std::move(widths);
    return s;
}

// One row of a check table: change edits a valid T in place, and message is the exact text the
// validator must then throw. The text "<no exception>" is what message_of yields when nothing was
// thrown.
template <typename T>
struct Case {
    std::function<void(T&)> change;
    const char* message;
};

}  // namespace

TEST(TurbidStateChecks, FieldArrays) {
    // Rows with two defects pin the order of the checks. With a flag missing and field 0 emptied,
    // the convergence count is reported first. With a NaN in an and an empty gs, an is reported,
    // so each field's count and values are tested before the next field. The last row accepts
    // 3.4028235e38, the largest finite float, as a temperature: values are tested for finiteness,
    // not for a plausible range.
    const std::vector<Case<TurbidStateFieldArrays>> cases = {
        {[](TurbidStateFieldArrays&) {}, "<no exception>"},
        {[](TurbidStateFieldArrays& a) { a.converged.pop_back(); a.fields[0].clear(); }, "Turbid convergence count mismatch"},
        {[](TurbidStateFieldArrays& a) { a[TurbidStateField::apar].push_back(1.0f); }, "Turbid state field count mismatch: apar"},
        // The count of a later field is not reached before an earlier non-finite value.
        {[](TurbidStateFieldArrays& a) { a[TurbidStateField::an][2] = kNaN; a[TurbidStateField::gs].clear(); },
         "non-finite Turbid state field: an"},
        {[](TurbidStateFieldArrays& a) { a[TurbidStateField::emitted_longwave][0] = -kInf; },
         "non-finite Turbid state field: emitted_longwave"},
        // Flags are tested after every field.
        {[](TurbidStateFieldArrays& a) { a.converged[1] = 2; a[TurbidStateField::ci][0] = kNaN; },
         "non-finite Turbid state field: ci"},
        {[](TurbidStateFieldArrays& a) { a.converged[1] = 2; }, "Turbid convergence flag must be zero or one"},
        {[](TurbidStateFieldArrays& a) { a.converged = {0, 1, 0}; a[TurbidStateField::temperature][0] = 3.4028235e38f; },
         "<no exception>"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each row starts from fresh arrays, since its change edits them in place. The expected
        // count of 3 is passed separately, so a shortened array cannot redefine it.
        TurbidStateFieldArrays a = filled_arrays(3);
        cases[i].change(a);
        EXPECT_EQ(message_of([&] { validate_turbid_state_field_arrays(a, 3); }), cases[i].message) << "case " << i;
    }
}

// Runs two validators over the same spectra. The band check looks at wavelengths and widths alone,
// while the spectrum check repeats those tests and then compares the flux arrays with 2 samples,
// so a row may pass the first and fail the second.
TEST(TurbidStateChecks, BandAxisAndSpectrum) {
    struct SpectrumCase {
        TurbidRadiationSpectrum s;
        const char* bands;     // validate_turbid_radiation_bands
        const char* spectrum;  // validate_turbid_radiation_spectrum with 2 samples
    };
    // Flux without any band axis: the band check sees two empty vectors and accepts, while the
    // spectrum check calls it partial. A lone width, below, is already partial for both.
    TurbidRadiationSpectrum only_direct;
    only_direct.direct_spectrum = {1.0f};
    TurbidRadiationSpectrum only_width;
    only_width.band_widths = {10.0f};
    TurbidRadiationSpectrum short_direct = spectrum({500, 600}, {10, 10}, 2);
    // Two samples on two bands need 4 values; this leaves 3 in the direct branch while the diffuse
    // branch still has 4.
    short_direct.direct_spectrum.pop_back();
    TurbidRadiationSpectrum negative = spectrum({500, 600}, {10, 10}, 2);
    // Index 3 is the last of the 4 diffuse values, so the negative flux is found only if the scan
    // reaches the end of the second branch.
    negative.diffuse_spectrum[3] = -0.0001f;
    TurbidRadiationSpectrum nan_flux = spectrum({500}, {10}, 2);
    nan_flux.direct_spectrum[0] = kNaN;
    // An axis of two bands with no flux is refused for 2 samples, because 4 values are expected
    // and 0 are there. A spectrum that is empty throughout is accepted instead, as the first row
    // shows.
    TurbidRadiationSpectrum axis_only = spectrum({500, 600}, {10, 10}, 0);

    // Equal neighbours such as 500 and 500 are refused just like falling ones, so wavelengths must
    // increase strictly. A width of 0 is refused too, and all these axis faults share one message.
    const std::vector<SpectrumCase> cases = {
        {TurbidRadiationSpectrum{}, "<no exception>", "<no exception>"},
        {spectrum({500, 600}, {10, 20}, 2), "<no exception>", "<no exception>"},
        {only_direct, "<no exception>", "partial resident Turbid radiation spectrum"},
        {only_width, "partial resident Turbid radiation spectrum", "partial resident Turbid radiation spectrum"},
        {spectrum({500, 600}, {10}, 2), "Turbid radiation wavelength/band-width count mismatch",
         "Turbid radiation wavelength/band-width count mismatch"},
        {spectrum({500, 500}, {10, 10}, 2), "Turbid radiation bands must be finite, increasing, and positive",
         "Turbid radiation bands must be finite, increasing, and positive"},
        {spectrum({500}, {0}, 2), "Turbid radiation bands must be finite, increasing, and positive",
         "Turbid radiation bands must be finite, increasing, and positive"},
        {spectrum({kNaN}, {10}, 2), "Turbid radiation bands must be finite, increasing, and positive",
         "Turbid radiation bands must be finite, increasing, and positive"},
        {spectrum({500, 400}, {10, 10}, 2), "Turbid radiation bands must be finite, increasing, and positive",
         "Turbid radiation bands must be finite, increasing, and positive"},
        {short_direct, "<no exception>", "Turbid radiation spectral sample count mismatch"},
        {axis_only, "<no exception>", "Turbid radiation spectral sample count mismatch"},
        {negative, "<no exception>", "Turbid radiation branch flux must be finite and non-negative"},
        {nan_flux, "<no exception>", "Turbid radiation branch flux must be finite and non-negative"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(message_of([&] { validate_turbid_radiation_bands(cases[i].s); }), cases[i].bands) << "case " << i;
        EXPECT_EQ(message_of([&] { validate_turbid_radiation_spectrum(cases[i].s, 2); }), cases[i].spectrum)
            << "case " << i;
    }
}

// Both flux arrays stay empty here, so the size tests have to come before the comparison of sample
// counts.
TEST(TurbidStateChecks, SpectrumSizeOverflowIsRefused) {
    TurbidRadiationSpectrum s;
    s.wavelengths = {500.0f, 600.0f};
    s.band_widths = {10.0f, 10.0f};
    // Two bands times 2^63 samples is 2^64, which wraps to 0 in a 64-bit size_t. The empty flux
    // arrays would then match the wrapped count and the spectrum would pass.
    EXPECT_EQ(message_of([&] { validate_turbid_radiation_spectrum(s, uint64_t{1} << 63); }),
              "Turbid radiation spectrum size overflows size_t");
    // Two bands times 2^30 samples is 2^31. That fits size_t but is one more than the largest
    // signed 32-bit integer, and it is refused under its own message.
    EXPECT_EQ(message_of([&] { validate_turbid_radiation_spectrum(s, uint64_t{1} << 30); }),
              "Turbid radiation spectrum exceeds native device indexing");
}

namespace {

// Two samples with valid values and the buffers a view points at.
struct StateValues {
    std::vector<uint64_t> ids{10, 11};
    std::vector<float> p_sun{0.0f, 1.0f};
    // The 2 is a count and gives two default records, unlike ids{10, 11} above, where the braces
    // list the elements.
    std::vector<TurbidStateSampleRecord> sunlit{2};
    std::vector<TurbidStateSampleRecord> shaded{2};

    // The view borrows raw pointers into this object's vectors and copies their current lengths.
    // Take it after the last edit and while the object is alive: a later push_back may move a
    // buffer, and a later pop_back would leave the count too high.
    TurbidStateView view() const {
        TurbidStateView v;
        // Ids and revisions are set to 1 because zero is refused, as the sampling revision shows
        // at the end of the test below. Stage and workflow revision keep their defaults, which
        // pass.
        v.token.state_id = v.token.domain_id = 1;
        v.token.domain_revision = v.token.transport_revision = v.token.state_revision = 1;
        v.token.geometry_revision = v.token.property_revision = v.token.illumination_revision = 1;
        v.token.microclimate_revision = v.token.sampling_revision = 1;
        v.sample_ids = ids.data();
        v.sample_id_count = ids.size();
        v.p_sun = p_sun.data();
        v.p_sun_count = p_sun.size();
        v.sunlit = sunlit.data();
        v.sunlit_count = sunlit.size();
        v.shaded = shaded.data();
        v.shaded_count = shaded.size();
        return v;
    }
};

}  // namespace

TEST(TurbidStateChecks, StateValues) {
    // The enumerators double as indices into a record's values; the lambdas below capture these
    // numbers by copy.
    const auto an = static_cast<size_t>(TurbidStateField::an);
    const auto gs = static_cast<size_t>(TurbidStateField::gs);
    const auto phi_f = static_cast<size_t>(TurbidStateField::phi_f);
    // An all-ones sample id counts as missing and shares its message with a repeated id. For
    // p_sun, NaN and out-of-range values have separate messages here.
    const std::vector<Case<StateValues>> cases = {
        {[](StateValues&) {}, "<no exception>"},
        {[](StateValues& s) { s.ids.clear(); }, "Turbid state must contain samples"},
        {[](StateValues& s) { s.p_sun.pop_back(); }, "p_sun buffer length mismatch"},
        {[](StateValues& s) { s.shaded.push_back({}); }, "shaded state buffer length mismatch"},
        {[](StateValues& s) { s.ids[1] = 10; }, "duplicate or missing stable state sample id"},
        {[](StateValues& s) { s.ids[0] = ~uint64_t{0}; }, "duplicate or missing stable state sample id"},
        {[](StateValues& s) { s.p_sun[1] = kNaN; }, "p_sun contains a non-finite value"},
        {[](StateValues& s) { s.p_sun[0] = -0.01f; }, "p_sun must be within [0, 1]"},
        // The physiology outputs keep their capitals; the message names no leaf class.
        {[=](StateValues& s) { s.shaded[1].values[gs] = kInf; }, "gs contains a non-finite value"},
        {[=](StateValues& s) { s.sunlit[0].values[an] = kNaN; }, "An contains a non-finite value"},
        {[=](StateValues& s) { s.shaded[0].values[phi_f] = kNaN; }, "Phi_f contains a non-finite value"},
        // The sunlit record of a sample, flag included, comes before its shaded record.
        {[=](StateValues& s) { s.sunlit[0].converged = 2; s.shaded[0].values[an] = kNaN; },
         "Turbid convergence flag must be zero or one"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        StateValues s;
        cases[i].change(s);
        EXPECT_EQ(message_of([&] { validate_turbid_state_values(s.view()); }), cases[i].message) << "case " << i;
    }
    StateValues s;
    // Contract and token revisions live in the view and not in the buffers, so they are edited on
    // the view itself.
    TurbidStateView v = s.view();
    v.contract_revision = 2;
    EXPECT_EQ(message_of([&] { validate_turbid_state_values(v); }), "incompatible Turbid contract revision");
    // A fresh view drops the wrong contract revision, which would otherwise be reported before the
    // sampling revision.
    v = s.view();
    v.token.sampling_revision = 0;
    EXPECT_EQ(message_of([&] { validate_turbid_state_values(v); }), "sampling revision must be non-zero");
    // The helper appends " mismatch" to the name it is given, which is how the other revision
    // mismatch messages are worded.
    EXPECT_EQ(message_of([] { require_equal(3, 4, "sampling revision"); }), "sampling revision mismatch");
}
