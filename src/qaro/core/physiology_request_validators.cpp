// Validators of the physiology and photosynthesis requests. Checks run in a
// fixed order and the first failure decides the message.
#include <utility>

#include "core/request_span_checks.hpp"

namespace qaro::backend {
namespace {

// Rejects malformed physiology and photosynthesis requests before a process reads them. Each
// public validator settles the counts first, then the span lengths, then the values, because the
// later loops index the spans by those counts. The predicates at the top return true for bad
// input, and the validators pass that to fail_if with one message for a whole group of rules.
// Range tests here are plain comparisons, which are false for NaN, so finiteness has to be
// established separately.
bool outside_unit_interval(float v) { return v < 0.0f || v > 1.0f; }

// Temperature, co2 and pressure must be above 0, whereas vpd, wind and the leaf rates may be
// exactly 0, so still air passes. Relies on the caller having matched each span to n_elements.
bool physiology_static_input_invalid(const PhysiologyRequestView& r, size_t i) {
    return r.temperature[i] <= 0.0f || above_temperature_domain(r.temperature[i]) || r.co2[i] <= 0.0f || r.pressure[i] <= 0.0f || r.vpd[i] < 0.0f ||
           r.wind[i] < 0.0f || r.vcmax25[i] < 0.0f || r.jmax25[i] < 0.0f || r.rd25[i] < 0.0f ||
           r.ball_berry_slope[i] < 0.0f || r.ball_berry_intercept[i] < 0.0f ||
           outside_unit_interval(r.relative_humidity[i]) || outside_unit_interval(r.quantum_yield[i]);
}

// Emissivity 0 passes only when the request sets allow_zero_emissivity; 1 passes and 1.2 fails
// either way. Sidedness merely has to be positive here, while the dynamic process below demands 1
// to 2. Call it only with dynamic_energy_balance set, since the length of these spans is not
// checked otherwise.
bool physiology_dynamic_input_invalid(const PhysiologyRequestView& r, size_t i) {
    return r.absorbed_shortwave[i] < 0.0f || r.absorbed_longwave[i] < 0.0f ||
           above_radiance_domain(r.absorbed_shortwave[i]) || above_radiance_domain(r.absorbed_longwave[i]) ||
           r.air_temperature[i] <= 0.0f || above_temperature_domain(r.air_temperature[i]) ||
           r.vapor_pressure[i] < 0.0f || r.emissivity[i] < 0.0f ||
           (r.emissivity[i] == 0.0f && !r.allow_zero_emissivity) || r.emissivity[i] > 1.0f ||
           r.sidedness[i] <= 0.0f || r.leaf_width[i] <= 0.0f || r.stomata_sides[i] <= 0.0f;
}

// Takes plain values instead of a request, so the per-element and the per-material validator can
// share one rule. A rate of 0 is accepted.
bool leaf_rates_negative(float vcmax25, float jmax25, float rd25, float slope, float intercept) {
    return vcmax25 < 0.0f || jmax25 < 0.0f || rd25 < 0.0f || slope < 0.0f || intercept < 0.0f;
}

// Sidedness 1 and 2 pass, 0.5 and 2.5 fail. Emissivity 0 needs no opt-in here, unlike in the
// energy balance predicate above.
bool dynamic_element_invalid(const DynamicPhotosynthesisProcessRequestView& r, size_t i) {
    return r.active[i] > 1 || r.fluorescent[i] > 1 || r.apar[i] < 0.0f || r.absorbed_shortwave[i] < 0.0f ||
           above_radiance_domain(r.apar[i]) || above_radiance_domain(r.absorbed_shortwave[i]) ||
           r.initial_temperature[i] <= 0.0f || above_temperature_domain(r.initial_temperature[i]) || outside_unit_interval(r.emissivity[i]) || r.sidedness[i] < 1.0f ||
           r.sidedness[i] > 2.0f || r.leaf_width[i] <= 0.0f || r.stomata_sides[i] <= 0.0f ||
           leaf_rates_negative(r.vcmax25[i], r.jmax25[i], r.rd25[i], r.ball_berry_slope[i],
                               r.ball_berry_intercept[i]) ||
           outside_unit_interval(r.quantum_yield[i]);
}

// Reads spans whose length is checked only for a conditional request, so it must not be called for
// any other.
bool conditional_input_invalid(const DynamicPhotosynthesisProcessRequestView& r, size_t i) {
    return outside_unit_interval(r.sunlit_fraction[i]) || r.apar_sunlit[i] < 0.0f || r.apar_shaded[i] < 0.0f ||
           r.shortwave_sunlit[i] < 0.0f || r.shortwave_shaded[i] < 0.0f || above_radiance_domain(r.apar_sunlit[i]) ||
           above_radiance_domain(r.apar_shaded[i]) || above_radiance_domain(r.shortwave_sunlit[i]) ||
           above_radiance_domain(r.shortwave_shaded[i]);
}

}  // namespace

// Leaf and air inputs come per element here, with no material table. The energy balance inputs are
// examined only when the request asks for that balance.
void validate_physiology_request(const PhysiologyRequestView& r) {
    fail_if(r.n_elements <= 0, "n_elements must be positive");
    fail_if(r.n_bands <= 0, "n_bands must be positive");
    // The sign tests above have to precede this cast, which would turn -1 into a huge count.
    const size_t n = static_cast<size_t>(r.n_elements);
    // Only apar has a band axis: 4 elements with 3 bands need 12 values.
    const size_t apar_count = checked_element_count({n, static_cast<uint64_t>(r.n_bands)}, "APAR");
    fail_if(r.max_iterations <= 0, "max_iterations must be positive");
    // The sign test alone would let NaN and infinity through, since NaN <= 0 is false and infinity
    // is positive.
    fail_if(!is_finite(r.tolerance) || r.tolerance <= 0.0f, "tolerance must be finite and positive");

    // Pairing each span with its name lets one loop check them all and name the culprit. The
    // entries point into r and copy no data; their order decides which bad span is reported first.
    const std::pair<const FloatSpan*, const char*> element_spans[] = {
        {&r.temperature, "temperature"},
        {&r.co2, "co2"},
        {&r.relative_humidity, "relative_humidity"},
        {&r.vpd, "vpd"},
        {&r.pressure, "pressure"},
        {&r.wind, "wind"},
        {&r.vcmax25, "vcmax25"},
        {&r.jmax25, "jmax25"},
        {&r.rd25, "rd25"},
        {&r.ball_berry_slope, "ball_berry_slope"},
        {&r.ball_berry_intercept, "ball_berry_intercept"},
        {&r.quantum_yield, "quantum_yield"},
    };
    check_span(r.apar, apar_count, "apar");
    for (const auto& [span, name] : element_spans) check_span(*span, n, name);
    // A separate pass, so a wrong length in any of these spans is reported before a non-finite
    // value in another.
    check_finite_span(r.apar, "apar");
    for (const auto& [span, name] : element_spans) check_finite_span(*span, name);

    // With the flag off these spans may stay empty, as neither this block nor the element loop
    // looks at them.
    if (r.dynamic_energy_balance) {
        const std::pair<const FloatSpan*, const char*> dynamic_spans[] = {
            {&r.absorbed_shortwave, "absorbed_shortwave"},
            {&r.absorbed_longwave, "absorbed_longwave"},
            {&r.air_temperature, "air_temperature"},
            {&r.vapor_pressure, "vapor_pressure"},
            {&r.emissivity, "emissivity"},
            {&r.sidedness, "sidedness"},
            {&r.leaf_width, "leaf_width"},
            {&r.stomata_sides, "stomata_sides"},
        };
        for (const auto& [span, name] : dynamic_spans) check_span(*span, n, name);
        for (const auto& [span, name] : dynamic_spans) check_finite_span(*span, name);
    }

    // apar is scanned as a whole because it holds n_bands values per element, which the loop over
    // n below would not cover.
    fail_if(any_negative(r.apar), "apar cannot be negative");
    fail_if(any_above(r.apar, kMaxRadiance), "apar must be at most 1e12");
    // Elements go in order, with the static test first in each: a bad dynamic value in element 0
    // is reported ahead of a bad static value in element 1.
    for (size_t i = 0; i < n; ++i) {
        fail_if(physiology_static_input_invalid(r, i), "physiology input is outside its physical domain");
        if (r.dynamic_energy_balance)
            fail_if(physiology_dynamic_input_invalid(r, i), "dynamic physiology input is outside its physical domain");
    }
}

// Elements refer to materials by index, so four lengths are in play: elements, bands, materials,
// and elements times bands for the spectra.
void validate_photosynthesis_process_request(const PhotosynthesisProcessRequestView& r) {
    fail_if(r.n_elements <= 0, "photosynthesis n_elements must be positive");
    fail_if(r.n_bands <= 0, "photosynthesis n_bands must be positive");
    fail_if(r.n_materials <= 0, "photosynthesis n_materials must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    const size_t bands = static_cast<size_t>(r.n_bands);
    const size_t materials = static_cast<size_t>(r.n_materials);
    const size_t spectrum = checked_element_count({n, bands}, "photosynthesis spectrum");
    require_native_index(spectrum, "photosynthesis spectrum");

    check_span(r.absorbed_top, spectrum, "absorbed_top");
    check_span(r.absorbed_bottom, spectrum, "absorbed_bottom");
    check_span(r.absorbed_direct, spectrum, "absorbed_direct");
    check_span(r.wavelengths, bands, "wavelengths");
    check_span(r.sunlit_fraction, n, "sunlit_fraction");
    // Ids and flags get only a length check at this point; their values are tested in the two
    // loops at the end.
    check_span(r.material_ids, n, "material_ids");
    check_span(r.material_active, materials, "material_active");
    check_span(r.material_fluorescent, materials, "material_fluorescent");
    check_span(r.element_temperature, n, "element_temperature");
    check_span(r.element_temperature_shaded, n, "element_temperature_shaded");

    // Sized by material, since elements of one material share its leaf parameters.
    check_float_span(r.vcmax25, materials, "vcmax25");
    check_float_span(r.jmax25, materials, "jmax25");
    check_float_span(r.rd25, materials, "rd25");
    check_float_span(r.ball_berry_slope, materials, "ball_berry_slope");
    check_float_span(r.ball_berry_intercept, materials, "ball_berry_intercept");
    check_float_span(r.quantum_yield, materials, "quantum_yield");

    check_finite_span(r.absorbed_top, "absorbed_top");
    check_finite_span(r.absorbed_bottom, "absorbed_bottom");
    check_finite_span(r.absorbed_direct, "absorbed_direct");
    check_finite_span(r.wavelengths, "wavelengths");
    check_finite_span(r.sunlit_fraction, "sunlit_fraction");
    check_finite_span(r.element_temperature, "element_temperature");
    check_finite_span(r.element_temperature_shaded, "element_temperature_shaded");

    // outside_unit_interval is false for NaN, so its negation alone would accept a NaN humidity;
    // the is_finite test in front of it covers that case.
    const bool scalars_valid = is_finite(r.co2) && r.co2 > 0.0f && is_finite(r.relative_humidity) &&
                               !outside_unit_interval(r.relative_humidity) && r.max_iterations >= 1 &&
                               is_finite(r.tolerance) && r.tolerance > 0.0f;
    fail_if(!scalars_valid, "photosynthesis scalar input is outside its physical domain");

    // Signs are tested on all three spectra before any upper limit, so a negative value anywhere
    // decides the message even if another value is too large.
    fail_if(any_negative(r.absorbed_top) || any_negative(r.absorbed_bottom) || any_negative(r.absorbed_direct),
            "photosynthesis absorbed spectra cannot be negative");
    fail_if(any_above(r.absorbed_top, kMaxRadiance) || any_above(r.absorbed_bottom, kMaxRadiance) ||
                any_above(r.absorbed_direct, kMaxRadiance),
            "photosynthesis absorbed spectra must be at most 1e12");
    // An id of -1 means the element has no material. With 3 materials the accepted ids are -1 to
    // 2; an id of 3 would index past the end of the per-material arrays.
    for (size_t i = 0; i < n; ++i)
        fail_if(r.material_ids[i] < -1 || r.material_ids[i] >= r.n_materials ||
                    outside_unit_interval(r.sunlit_fraction[i]) || r.element_temperature[i] <= 0.0f ||
                    r.element_temperature_shaded[i] <= 0.0f || above_temperature_domain(r.element_temperature[i]) ||
                    above_temperature_domain(r.element_temperature_shaded[i]),
                "photosynthesis element input is outside its domain");
    // Covers each material, even one that no element refers to, so an unused bad entry still fails
    // the request.
    for (size_t m = 0; m < materials; ++m)
        fail_if(r.material_active[m] > 1 || r.material_fluorescent[m] > 1 ||
                    leaf_rates_negative(r.vcmax25[m], r.jmax25[m], r.rd25[m], r.ball_berry_slope[m],
                                        r.ball_berry_intercept[m]) ||
                    outside_unit_interval(r.quantum_yield[m]),
                "photosynthesis material input is outside its domain");
}

// Leaf parameters come per element here, and apar is a single value per element, so there are no
// material or band counts to check.
void validate_dynamic_photosynthesis_process_request(const DynamicPhotosynthesisProcessRequestView& r) {
    fail_if(r.n_elements <= 0, "dynamic photosynthesis n_elements must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    require_native_index(n, "dynamic photosynthesis elements");
    check_span(r.active, n, "active");
    check_span(r.fluorescent, n, "fluorescent");

    check_float_span(r.apar, n, "apar");
    check_float_span(r.absorbed_shortwave, n, "absorbed_shortwave");
    check_float_span(r.initial_temperature, n, "initial_temperature");
    check_float_span(r.emissivity, n, "emissivity");
    check_float_span(r.sidedness, n, "sidedness");
    check_float_span(r.leaf_width, n, "leaf_width");
    check_float_span(r.stomata_sides, n, "stomata_sides");
    check_float_span(r.vcmax25, n, "vcmax25");
    check_float_span(r.jmax25, n, "jmax25");
    check_float_span(r.rd25, n, "rd25");
    check_float_span(r.ball_berry_slope, n, "ball_berry_slope");
    check_float_span(r.ball_berry_intercept, n, "ball_berry_intercept");
    check_float_span(r.quantum_yield, n, "quantum_yield");
    // The element loop below tests the same flag. The two have to stay in step, or the loop would
    // read spans whose length was never checked.
    if (r.conditional) {
        check_float_span(r.sunlit_fraction, n, "sunlit_fraction");
        check_float_span(r.apar_sunlit, n, "apar_sunlit");
        check_float_span(r.apar_shaded, n, "apar_shaded");
        check_float_span(r.shortwave_sunlit, n, "shortwave_sunlit");
        check_float_span(r.shortwave_shaded, n, "shortwave_shaded");
    }

    // Runs ahead of the range test so that the comparisons there meet only finite numbers. A new
    // float scalar belongs in this list as well as in that test.
    for (float v : {r.co2, r.relative_humidity, r.air_temperature, r.vapor_pressure, r.pressure, r.wind,
                    r.sky_lw_radiance, r.convergence_tolerance, r.damping, r.physiology_tolerance})
        fail_if(!is_finite(v), "dynamic photosynthesis scalar must be finite");
    // Zero is allowed for vapor pressure, wind and sky radiance but refused for co2, air
    // temperature, pressure and the tolerances. Damping lies above 0 and up to 1: 0.5 and 1 pass,
    // 0 and 1.5 fail.
    const bool scalars_valid = r.co2 > 0.0f && !outside_unit_interval(r.relative_humidity) &&
                               r.air_temperature > 0.0f && !above_temperature_domain(r.air_temperature) &&
                               r.vapor_pressure >= 0.0f && r.pressure > 0.0f && r.wind >= 0.0f &&
                               r.sky_lw_radiance >= 0.0f && !above_radiance_domain(r.sky_lw_radiance) &&
                               r.n_samples >= 1 &&
                               r.max_iterations >= 1 && r.convergence_tolerance > 0.0f && r.damping > 0.0f &&
                               r.damping <= 1.0f && r.physiology_max_iterations >= 1 &&
                               r.physiology_tolerance > 0.0f;
    fail_if(!scalars_valid, "dynamic photosynthesis scalar is outside its domain");

    // Within an element the general inputs are judged before the conditional ones, so a bad
    // emissivity hides a bad sunlit fraction of the same element.
    for (size_t i = 0; i < n; ++i) {
        fail_if(dynamic_element_invalid(r, i), "dynamic photosynthesis element is outside its domain");
        if (r.conditional)
            fail_if(conditional_input_invalid(r, i), "conditional photosynthesis input is outside its domain");
    }
}

}  // namespace qaro::backend
