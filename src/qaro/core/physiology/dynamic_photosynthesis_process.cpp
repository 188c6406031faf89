// Dynamic photosynthesis: the leaf model with its energy balance and Newton
// temperature solve, coupled with the longwave exchange between primitives.
#include <vector>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/element_processes.hpp"
#include "core/physiology/leaf_model.hpp"
#include "core/physiology/static_photosynthesis.hpp"

namespace qaro::physiology {
namespace {

using backend::DynamicPhotosynthesisProcessRequestView;
using backend::FloatSpan;
using backend::PhysiologyRequestView;
using backend::PhysiologyResult;

// The request's scalars spread to one value per element, as the leaf solve takes them.
struct ElementMicroclimate {
    // These vectors own the storage that the leaf request borrows through span_of, so one instance
    // has to live through the whole coupling loop and the conditional solves after it.
    std::vector<float> co2, relative_humidity, vpd, pressure, wind, air_temperature, vapor_pressure;
    std::vector<float> quantum_yield;  // zero unless the element is active and fluorescent

    explicit ElementMicroclimate(const DynamicPhotosynthesisProcessRequestView& r) {
        const size_t n = static_cast<size_t>(r.n_elements);
        co2.assign(n, r.co2);
        relative_humidity.assign(n, r.relative_humidity);
        // The request's humidity is passed as relative humidity, and the vpd array is filled with
        // zeros only so that it has one entry per element.
        vpd.assign(n, 0.0f);
        pressure.assign(n, r.pressure);
        wind.assign(n, r.wind);
        air_temperature.assign(n, r.air_temperature);
        vapor_pressure.assign(n, r.vapor_pressure);
        quantum_yield.resize(n);
        for (size_t i = 0; i < n; ++i)
            quantum_yield[i] = (r.active[i] == 1 && r.fluorescent[i] == 1) ? r.quantum_yield[i] : 0.0f;
    }
};

// Borrows the vector's storage without copying, so the vector must outlive the span and must not
// be resized while the span is in use.
FloatSpan span_of(const std::vector<float>& v) { return {v.data(), v.size()}; }

// One leaf solve over all elements with the given light, shortwave, longwave and
// temperatures; `solving` selects the Newton solve of the leaf temperature.
PhysiologyResult solve_leaves(const PhysiologySolve& solve, const DynamicPhotosynthesisProcessRequestView& r,
                              const ElementMicroclimate& m, const std::vector<float>& temperature, FloatSpan apar,
                              FloatSpan shortwave, const std::vector<float>& absorbed_longwave, bool solving) {
    // The view points into the microclimate, the request and the caller's temperature and longwave
    // vectors. All of them stay alive until the solve returns, and the result is returned by
    // value.
    PhysiologyRequestView v;
    v.n_elements = r.n_elements;
    // The light is already one total per element, so a single band makes the band sum of the
    // element body read exactly one value.
    v.n_bands = 1;
    v.apar = apar;
    v.temperature = span_of(temperature);
    v.co2 = span_of(m.co2);
    v.relative_humidity = span_of(m.relative_humidity);
    v.vpd = span_of(m.vpd);
    v.pressure = span_of(m.pressure);
    v.wind = span_of(m.wind);
    v.vcmax25 = r.vcmax25;
    v.jmax25 = r.jmax25;
    v.rd25 = r.rd25;
    v.ball_berry_slope = r.ball_berry_slope;
    v.ball_berry_intercept = r.ball_berry_intercept;
    v.quantum_yield = span_of(m.quantum_yield);
    v.dynamic_energy_balance = true;
    v.solve_temperature = solving;
    // Photosynthesis outputs are requested only when the temperature is held fixed. The
    // conditional solves pass `solving` false for this reason: they need an, gs, ci and phi_f as
    // well as the fluxes.
    v.report_photosynthesis = !solving;
    v.absorbed_shortwave = shortwave;
    v.absorbed_longwave = span_of(absorbed_longwave);
    v.air_temperature = span_of(m.air_temperature);
    v.vapor_pressure = span_of(m.vapor_pressure);
    v.emissivity = r.emissivity;
    v.sidedness = r.sidedness;
    v.leaf_width = r.leaf_width;
    v.stomata_sides = r.stomata_sides;
    v.max_iterations = r.physiology_max_iterations;
    v.tolerance = r.physiology_tolerance;
    v.allow_zero_emissivity = true;
    return solve(v);
}

// Evaluates the leaves once in sunlit and once in shaded light, then replaces the coupled fluxes
// and gas exchange by their blend. It must run after the coupled state is stored in `out`, because
// it reads the temperatures and convergence flags there and writes into vectors that already hold
// n values.
void blend_conditional(const PhysiologySolve& solve, const DynamicPhotosynthesisProcessRequestView& r,
                       const ElementMicroclimate& m,
                       const std::vector<float>& absorbed_longwave, backend::DynamicPhotosynthesisProcessResult& out) {
    const size_t n = static_cast<size_t>(r.n_elements);
    out.sunlit_fraction.assign(r.sunlit_fraction.data, r.sunlit_fraction.data + n);
    out.apar_sunlit.assign(r.apar_sunlit.data, r.apar_sunlit.data + n);
    out.apar_shaded.assign(r.apar_shaded.data, r.apar_shaded.data + n);
    // Both evaluations share the coupled temperature and absorbed longwave and differ only in
    // light and shortwave. No Newton solve runs here, so the longwave exchange need not be
    // repeated.
    const PhysiologyResult lit =
        solve_leaves(solve, r, m, out.temperature, r.apar_sunlit, r.shortwave_sunlit, absorbed_longwave, false);
    const PhysiologyResult shade =
        solve_leaves(solve, r, m, out.temperature, r.apar_shaded, r.shortwave_shaded, absorbed_longwave, false);
    out.temperature_sunlit = lit.temperature;
    out.temperature_shaded = shade.temperature;
    out.an_sunlit = lit.an;
    out.an_shaded = shade.an;
    // Each row names a target in `out`, then its sunlit and its shaded source. The order within
    // the pair matters, since the loop passes them to sunlit_blend in that order.
    const std::pair<std::vector<float>*, std::pair<const std::vector<float>*, const std::vector<float>*>> blended[] = {
        {&out.an, {&lit.an, &shade.an}},
        {&out.gs, {&lit.gs, &shade.gs}},
        {&out.ci, {&lit.ci, &shade.ci}},
        {&out.phi_f, {&lit.phi_f, &shade.phi_f}},
        {&out.net_radiation, {&lit.net_radiation, &shade.net_radiation}},
        {&out.sensible_heat, {&lit.sensible_heat, &shade.sensible_heat}},
        {&out.latent_heat, {&lit.latent_heat, &shade.latent_heat}},
    };
    for (const auto& [target, parts] : blended)
        for (size_t i = 0; i < n; ++i)
            (*target)[i] = sunlit_blend(r.sunlit_fraction[i], (*parts.first)[i], (*parts.second)[i]);
    // An active element stays converged only if the coupled solve and both evaluations converged:
    // flags 1, 1 and 0 give 0. Inactive elements are skipped and keep the 0 set by the caller.
    for (size_t i = 0; i < n; ++i)
        if (r.active[i] != 0)
            out.element_converged[i] =
                (out.element_converged[i] == 1 && lit.converged[i] == 1 && shade.converged[i] == 1) ? 1 : 0;
}

}  // namespace

backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(const DynamicPhotosynthesisProcessRequestView& r,
                                                                       const LongwaveExchange& exchange) {
    // The third argument selects the overload below, with the OpenMP host loop as the leaf solve.
    return run_dynamic_photosynthesis(r, exchange, &solve_physiology_elements);
}

backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(const DynamicPhotosynthesisProcessRequestView& r,
                                                                       const LongwaveExchange& exchange,
                                                                       const PhysiologySolve& solve) {
    const size_t n = static_cast<size_t>(r.n_elements);
    const ElementMicroclimate m(r);
    // The closure chooses the temperatures, the absorbed longwave and whether to solve, and the
    // callback answers with one leaf solve over all elements.
    auto state = radiative_temperature_closure<PhysiologyResult>(
        coupling_controls(r), exchange,
        [&](const std::vector<float>& temperature, const std::vector<float>& absorbed_longwave, bool solving) {
            // Light and shortwave are the same in every call, so only temperature and longwave
            // carry the coupling between elements.
            return solve_leaves(solve, r, m, temperature, r.apar, r.absorbed_shortwave, absorbed_longwave, solving);
        });

    backend::DynamicPhotosynthesisProcessResult out;
    out.an = std::move(state.result.an);
    out.gs = std::move(state.result.gs);
    out.ci = std::move(state.result.ci);
    out.phi_f = std::move(state.result.phi_f);
    out.apar.assign(r.apar.data, r.apar.data + n);
    // This has to precede the loop below, which indexes the temperatures, fluxes and convergence
    // flags of `out`.
    take_coupled_state(out, state, r.active.data, n);
    out.emitted_longwave.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // Sidedness scales the emitting area: a two-sided leaf of emissivity 0.95 emits with a
        // factor of 1.9. The line stands before the activity test, so inactive elements report
        // their emission too.
        out.emitted_longwave[i] = grey_body_emission(r.sidedness[i] * r.emissivity[i], out.temperature[i]);
        if (r.active[i] != 0) continue;
        // Inactive elements went through the leaf solve like the others, so their outputs are
        // cleared here. Their temperature and emitted longwave are kept.
        for (auto* v : {&out.an, &out.gs, &out.ci, &out.phi_f, &out.net_radiation, &out.sensible_heat,
                        &out.latent_heat})
            (*v)[i] = 0.0f;
        out.element_converged[i] = 0;
    }
    // The absorbed longwave is passed from within `out`, which the callee also modifies. That
    // works because blend_conditional never writes this vector.
    if (r.conditional) blend_conditional(solve, r, m, out.absorbed_longwave, out);

    // The run counts as converged only if the coupling loop and every active element did. The test
    // follows the blend because a failed sunlit or shaded evaluation can still clear an element's
    // flag. Inactive elements hold 0 and must not count as failures.
    bool converged = state.converged;
    for (size_t i = 0; i < n; ++i)
        if (r.active[i] != 0 && out.element_converged[i] == 0) converged = false;
    out.converged = converged;
    return out;
}

}  // namespace qaro::physiology
