// Validators of the energy-balance, SIF finalisation and SIF source-assembly
// requests. Checks run in a fixed order and the first failure decides the message.
#include "core/request_span_checks.hpp"

namespace qaro::backend {
namespace {

// Both ends are accepted. NaN fails both comparisons and so counts as inside, which means
// finiteness has to be settled before this is asked.
bool outside_unit_interval(float v) { return v < 0.0f || v > 1.0f; }

// Reads entry i of the arrays without testing their lengths, so it may run only after the span
// checks of validate_energy_balance_process_request. An element with active 0 is held to the same
// ranges as one with 1. Sidedness may be fractional: 1.5 passes, 0.5 and 2.5 do not. A temperature
// of exactly 0 is refused.
bool energy_balance_element_invalid(const EnergyBalanceProcessRequestView& r, size_t i) {
    bool bad = r.active[i] > 1 || r.initial_temperature[i] <= 0.0f ||
               above_temperature_domain(r.initial_temperature[i]) || outside_unit_interval(r.emissivity[i]) ||
               r.sidedness[i] < 1.0f || r.sidedness[i] > 2.0f || r.sensible_derivative[i] < 0.0f ||
               r.latent_coefficient[i] < 0.0f || outside_unit_interval(r.sw_albedo[i]);
    // The absorbed shortwave arrays have their length checked only under this same flag, so they
    // must not be indexed without it.
    if (r.precomputed_shortwave)
        bad = bad || r.absorbed_shortwave_top[i] < 0.0f || r.absorbed_shortwave_bottom[i] < 0.0f ||
              above_radiance_domain(r.absorbed_shortwave_top[i]) ||
              above_radiance_domain(r.absorbed_shortwave_bottom[i]);
    return bad;
}

}  // namespace

// Works from cheap to costly: the element count, then array lengths and finiteness, then the
// scalars, then one pass over the elements. Each stage relies on the one before it, since the
// element pass indexes arrays whose lengths were compared with n.
void validate_energy_balance_process_request(const EnergyBalanceProcessRequestView& r) {
    // Must precede the cast below, where a count of -1 would turn into a huge size_t.
    fail_if(r.n_elements <= 0, "energy balance n_elements must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    require_native_index(n, "energy balance elements");
    check_span(r.active, n, "active");
    check_float_span(r.initial_temperature, n, "initial_temperature");
    check_float_span(r.emissivity, n, "emissivity");
    check_float_span(r.sidedness, n, "sidedness");
    check_float_span(r.sensible_derivative, n, "sensible_derivative");
    check_float_span(r.latent_coefficient, n, "latent_coefficient");
    check_float_span(r.ground_heat, n, "ground_heat");
    check_float_span(r.sw_albedo, n, "sw_albedo");
    if (r.precomputed_shortwave) {
        check_span(r.absorbed_shortwave_top, n, "absorbed_shortwave_top");
        check_span(r.absorbed_shortwave_bottom, n, "absorbed_shortwave_bottom");
        check_finite_span(r.absorbed_shortwave_top, "absorbed_shortwave_top");
        check_finite_span(r.absorbed_shortwave_bottom, "absorbed_shortwave_bottom");
    }

    // The range test further down has no upper limit for vapor pressure or the tolerances, so an
    // infinite value there is stopped only by this loop.
    for (float v : {r.air_temperature, r.vapor_pressure, r.sky_lw_radiance, r.sw_direct, r.sw_diffuse_radiance,
                    r.sun_dir_x, r.sun_dir_y, r.sun_dir_z, r.convergence_tolerance, r.damping, r.newton_tolerance})
        fail_if(!is_finite(v), "energy balance scalar must be finite");
    // The sun direction need not be of unit length: (0, 0, 2) gives 4 and passes. The limit of
    // 1e-12 on the square means a length above about 1e-6, so (0, 0, 1e-7), with a square of
    // 1e-14, is refused along with the zero vector.
    float sun_length_sq = r.sun_dir_x * r.sun_dir_x + r.sun_dir_y * r.sun_dir_y;
    sun_length_sq = sun_length_sq + r.sun_dir_z * r.sun_dir_z;
    // All ranges share one message, so the text does not tell which scalar failed. Damping lies in
    // (0, 1]: 1 is accepted and 0 is not. Vapor pressure and the radiation terms may be 0, while
    // air temperature may not.
    const bool scalars_valid = r.air_temperature > 0.0f && !above_temperature_domain(r.air_temperature) &&
                               r.vapor_pressure >= 0.0f && r.sky_lw_radiance >= 0.0f && r.sw_direct >= 0.0f &&
                               r.sw_diffuse_radiance >= 0.0f && !above_radiance_domain(r.sky_lw_radiance) &&
                               !above_radiance_domain(r.sw_direct) && !above_radiance_domain(r.sw_diffuse_radiance) &&
                               r.n_samples >= 1 &&
                               sun_length_sq > 1e-12f && r.max_iterations >= 1 && r.convergence_tolerance > 0.0f &&
                               r.damping > 0.0f && r.damping <= 1.0f && r.newton_max_iterations >= 1 &&
                               r.newton_tolerance > 0.0f;
    fail_if(!scalars_valid, "energy balance scalar is outside its domain");

    for (size_t i = 0; i < n; ++i)
        fail_if(energy_balance_element_invalid(r, i), "energy balance element is outside its domain");
}

// Settles the counts first, because the array lengths are products of them, then the spans, and
// only then reads values. The order also keeps the casts to unsigned types free of negative
// counts.
void validate_sif_process_request(const SifProcessRequestView& r) {
    fail_if(r.n_elements <= 0, "SIF n_elements must be positive");
    fail_if(r.n_bands <= 0, "SIF n_bands must be positive");
    fail_if(r.n_selected_bands > r.n_bands || r.n_selected_bands <= 0,
            "SIF selected-band count must be in [1, n_bands]");
    fail_if(r.n_materials <= 0, "SIF n_materials must be positive");
    const size_t n = static_cast<size_t>(r.n_elements);
    const size_t spectrum = checked_element_count({n, static_cast<uint64_t>(r.n_bands)}, "SIF process spectrum");
    // The product is limited as well as its factors: 100000 elements with 30000 bands make 3e9
    // entries, which fits size_t but exceeds the limit of 2147483647.
    require_native_index(spectrum, "SIF process spectrum");
    const size_t selected =
        checked_element_count({n, static_cast<uint64_t>(r.n_selected_bands)}, "SIF selected spectrum");
    require_native_index(selected, "SIF selected spectrum");

    check_span(r.absorbed_top, spectrum, "absorbed_top");
    check_span(r.absorbed_bottom, spectrum, "absorbed_bottom");
    check_span(r.material_ids, n, "material_ids");
    check_span(r.material_phi_f, static_cast<size_t>(r.n_materials), "material_phi_f");
    check_span(r.selected_band_indices, static_cast<size_t>(r.n_selected_bands), "selected_band_indices");
    check_finite_span(r.absorbed_top, "absorbed_top");
    check_finite_span(r.absorbed_bottom, "absorbed_bottom");
    check_finite_span(r.material_phi_f, "material_phi_f");
    // The per-element values are optional. The answer is kept so that the loop below reads them
    // only when their length was checked here.
    const bool element_phi_f_given = r.element_phi_f.given();
    if (element_phi_f_given) check_float_span(r.element_phi_f, n, "element_phi_f");

    fail_if(any_negative(r.absorbed_top) || any_negative(r.absorbed_bottom), "SIF absorbed spectra cannot be negative");
    fail_if(any_above(r.absorbed_top, kMaxRadiance) || any_above(r.absorbed_bottom, kMaxRadiance),
            "SIF absorbed spectra must be at most 1e12");
    for (size_t m = 0; m < r.material_phi_f.size; ++m)
        fail_if(outside_unit_interval(r.material_phi_f[m]), "material_phi_f must be in [0, 1]");
    for (size_t i = 0; i < n; ++i) {
        // An id of -1 is allowed besides the valid indices: with 3 materials, -1, 0, 1 and 2 pass
        // and 3 is refused. Code that indexes material_phi_f by these ids has to handle -1 first.
        fail_if(r.material_ids[i] < -1 || r.material_ids[i] >= r.n_materials, "material_ids is out of range");
        if (element_phi_f_given)
            fail_if(outside_unit_interval(r.element_phi_f[i]), "element_phi_f must be in [0, 1]");
    }
    // Starting at -1 lets band 0 come first. Strict increase also rules out duplicates: 2, 5, 5
    // fails at the third entry.
    int32_t previous = -1;
    for (size_t k = 0; k < r.selected_band_indices.size; ++k) {
        const int32_t b = r.selected_band_indices[k];
        fail_if(b < 0 || b >= r.n_bands || b <= previous,
                "selected_band_indices must be strictly increasing and in range");
        previous = b;
    }
}

// Computes every derived size before looking at an array, then checks spans, values and finally
// each instance's grid and box. The counts are proved positive first, so no product below is 0 or
// built from a wrapped negative number.
void validate_sif_source_assembly_request(const SifSourceAssemblyRequestView& r) {
    fail_if(r.n_instances <= 0, "n_instances must be positive");
    fail_if(r.n_samples <= 0, "n_samples must be positive");
    fail_if(r.n_bands <= 0, "n_bands must be positive");
    fail_if(r.cell_stride <= 0, "SIF cell_stride must be positive");
    fail_if(r.theta_bins <= 0 || r.phi_bins <= 0, "SIF orientation dimensions must be positive");

    const uint64_t instances = static_cast<uint64_t>(r.n_instances);
    const uint64_t samples = static_cast<uint64_t>(r.n_samples);
    const uint64_t bands = static_cast<uint64_t>(r.n_bands);
    const uint64_t stride = static_cast<uint64_t>(r.cell_stride);
    const size_t orientation =
        checked_element_count({static_cast<uint64_t>(r.theta_bins), static_cast<uint64_t>(r.phi_bins)},
                              "SIF orientation");
    // The largest of the sizes, as it multiplies all four factors: 100 instances, 1000 cells, 72
    // orientations and 300 bands give 2.16e9, which the index limit refuses although each factor
    // is small.
    const size_t joint = checked_element_count({instances, stride, orientation, bands}, "SIF joint field");
    const size_t sample_xyz = checked_element_count({samples, 3}, "sample xyz");
    const size_t bounds_xyz = checked_element_count({instances, 3}, "bounds xyz");
    const size_t source = checked_element_count({bands, samples}, "SIF source");
    // No span in this request has the spatial, orientation or joint size; they are computed only
    // to be limited.
    const size_t spatial = checked_element_count({instances, stride, bands}, "SIF spatial field");
    const size_t orientation_field = checked_element_count({instances, orientation, bands}, "SIF orientation field");
    require_native_index(sample_xyz, "sample xyz");
    require_native_index(bounds_xyz, "bounds xyz");
    require_native_index(source, "SIF source");
    require_native_index(spatial, "SIF spatial field");
    require_native_index(orientation_field, "SIF orientation field");
    // Comes after the spatial and orientation fields, which are never larger than the joint one,
    // so the message names the smaller field if that already exceeds the limit.
    require_native_index(joint, "SIF joint field");

    check_span(r.positions, sample_xyz, "positions");
    check_span(r.normals, sample_xyz, "normals");
    check_span(r.instance_ids, samples, "instance_ids");
    check_span(r.grid_dims, bounds_xyz, "grid_dims");
    check_span(r.source_band_major, source, "source_band_major");
    check_span(r.direct_source_band_major, source, "direct_source_band_major");
    check_span(r.bounds_min, bounds_xyz, "bounds_min");
    check_span(r.bounds_max, bounds_xyz, "bounds_max");
    check_finite_span(r.positions, "positions");
    check_finite_span(r.normals, "normals");
    check_finite_span(r.source_band_major, "source_band_major");
    check_finite_span(r.direct_source_band_major, "direct_source_band_major");
    check_finite_span(r.bounds_min, "bounds_min");
    check_finite_span(r.bounds_max, "bounds_max");

    // Unlike material_ids in the SIF process request, -1 is not accepted here: every sample must
    // belong to an instance.
    for (size_t s = 0; s < samples; ++s)
        fail_if(r.instance_ids[s] < 0 || r.instance_ids[s] >= r.n_instances, "instance_ids is out of range");
    fail_if(any_negative(r.source_band_major) || any_negative(r.direct_source_band_major),
            "SIF source cannot be negative");
    fail_if(any_above(r.source_band_major, kMaxRadiance) || any_above(r.direct_source_band_major, kMaxRadiance),
            "SIF source must be at most 1e12");
    for (size_t i = 0; i < instances; ++i) {
        const int32_t gx = r.grid_dims[3 * i], gy = r.grid_dims[3 * i + 1], gz = r.grid_dims[3 * i + 2];
        fail_if(gx <= 0 || gy <= 0 || gz <= 0, "SIF grid_dims must be positive");
        // Three 32-bit sides can multiply past 2^64, and a wrapped product might seem to fit the
        // stride, hence the checked multiplication.
        const size_t cells = checked_element_count(
            {static_cast<uint64_t>(gx), static_cast<uint64_t>(gy), static_cast<uint64_t>(gz)}, "SIF instance cell");
        require_native_index(cells, "SIF instance cell");
        // The stride is common to all instances and a grid may leave part of it unused: 4 x 5 x 6
        // = 120 cells fit a stride of 128, but not one of 100.
        fail_if(cells > stride, "SIF grid_dims must be positive and fit cell_stride");
        // A box that is flat along one axis is refused too, since equal bounds give zero extent.
        for (size_t a = 0; a < 3; ++a)
            fail_if(r.bounds_max[3 * i + a] <= r.bounds_min[3 * i + a], "SIF instance bounds must have positive extent");
    }
}

}  // namespace qaro::backend
