/*
 * Runs the soil, trunk and trunk-ground formulas on the host and fills one result table per call.
 * Each evaluator checks its inputs, unpacks the parameter vectors and computes the permittivity or
 * trunk-ground setup once, because these do not change from row to row, and then loops over the
 * rows. Given cosines pass through incidence_cosine before a model uses them. The table is checked
 * only after the loop, so a failed result check leaves the computed rows in out.
 */
#include "core/mw/evaluators.hpp"

#include "core/checks.hpp"
#include "core/input_checks.hpp"
#include "core/mw/bounds.hpp"
#include "core/mw/soil_surface.hpp"
#include "core/mw/trunk.hpp"
#include "core/mw/trunk_ground.hpp"
#include "core/mw/trunk_permittivity.hpp"
#include "core/result_checks.hpp"

namespace qaro::mw {

namespace {

// Row i starts at element 3·i, so i = 2 reads elements 6, 7 and 8; the array must hold at least
// 3·(i + 1) floats.
float3 row_vector(const float* rows, size_t i) { return float3{rows[3 * i], rows[3 * i + 1], rows[3 * i + 2]}; }

// A null cosines pointer skips the second check, for the model that is driven by direction
// vectors. Soil and trunk parameters are not examined here.
void require_model_inputs(float frequency, const float* cosines, size_t count) {
    backend::require_frequency(frequency, "frequency");
    if (cosines != nullptr) backend::require_finite_values(cosines, count, "cosines");
}

// values counts floats, not rows: three rows of four columns need 12.
void require_model_rows(const float* out, size_t values, const char* evaluator) {
    backend::require_finite_result(out, values, evaluator, "its result rows");
}

}  // namespace

void evaluate_soil(float frequency, const float* soil_parameters, const float* cosines, size_t count, bool active,
                   float* out) {
    require_model_inputs(frequency, cosines, count);
    const SoilParameters soil = read_soil_parameters(soil_parameters);
    // One temperature serves both the permittivity and the emission, so the two stay consistent;
    // at a moisture of 0.3 or more it equals the surface temperature.
    const float temperature = effective_soil_temperature(soil);
    // active also decides whether Hallikainen is offered: selector 2 gives Hallikainen for
    // backscatter rows but Dobson for emission rows.
    const Permittivity eps = soil_permittivity(soil, frequency, active, temperature);
    for (size_t i = 0; i < count; ++i) {
        const float mu = incidence_cosine(cosines[i]);
        float* row = out + 4 * i;
        if (active) {
            const SoilBackscatter s = soil_backscatter(frequency, soil, eps, mu);
            row[0] = s.hh, row[1] = s.hv, row[2] = s.vh, row[3] = s.vv;
        } else {
            const SoilEmission e = soil_emission(soil, eps, temperature, mu);
            row[0] = e.tb_h, row[1] = e.tb_v, row[2] = e.r_h, row[3] = e.r_v;
        }
    }
    require_model_rows(out, 4 * count, "the soil model");
}

void evaluate_soil_reflectivity(float frequency, const float* soil_parameters, const float* cosines, size_t count,
                                bool allow_hallikainen, float* out) {
    require_model_inputs(frequency, cosines, count);
    const SoilParameters soil = read_soil_parameters(soil_parameters);
    // Dobson gets the surface temperature here, not the moisture-weighted one of evaluate_soil, so
    // the two can differ for the same drier soil.
    const Permittivity eps = soil_permittivity(soil, frequency, allow_hallikainen, soil.surface_temperature);
    for (size_t i = 0; i < count; ++i) {
        const FresnelReflectivity r = fresnel_reflectivity(incidence_cosine(cosines[i]), eps);
        out[2 * i] = r.h;
        out[2 * i + 1] = r.v;
    }
    require_model_rows(out, 2 * count, "the soil reflectivity model");
}

void evaluate_trunk(float frequency, const float* trunk_parameters, const float* cosines, size_t count, float* out) {
    require_model_inputs(frequency, cosines, count);
    const TrunkParameters trunk = read_trunk_parameters(trunk_parameters);
    const Permittivity eps = trunk_permittivity(frequency, trunk.wood_moisture, trunk.temperature);
    for (size_t i = 0; i < count; ++i) {
        const TrunkEmission e = trunk_emission(eps, trunk.temperature, incidence_cosine(cosines[i]));
        float* row = out + 4 * i;
        row[0] = e.tb_h, row[1] = e.tb_v, row[2] = e.r_h, row[3] = e.r_v;
    }
    require_model_rows(out, 4 * count, "the trunk model");
}

void evaluate_trunk_ground(float frequency, const float* soil_parameters, const float* trunk_parameters,
                           const float* directions_to_trunk, const float* directions_to_ground,
                           const float* ground_normals, size_t count, float* out) {
    require_model_inputs(frequency, nullptr, 0);
    // The setup holds what frequency and parameters fix; only the three vectors vary per row.
    const TrunkGroundSetup setup = trunk_ground_setup(frequency, read_soil_parameters(soil_parameters),
                                                      read_trunk_parameters(trunk_parameters));
    for (size_t i = 0; i < count; ++i) {
        const DoubleBounce b =
            trunk_ground_backscatter(setup, row_vector(directions_to_trunk, i), row_vector(directions_to_ground, i),
                                     row_vector(ground_normals, i));
        out[2 * i] = b.hh;
        out[2 * i + 1] = b.vv;
    }
    require_model_rows(out, 2 * count, "the trunk-ground model");
}

}  // namespace qaro::mw
