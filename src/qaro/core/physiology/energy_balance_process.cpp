// The energy-balance process: shortwave computed once, then the surface energy
// balance coupled with the longwave exchange between primitives.
#include <stdexcept>
#include <vector>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/element_processes.hpp"

namespace qaro::physiology {
namespace {

// Absorbed shortwave per element and side. Once filled, total is exactly top plus bottom, with
// bottom zero on elements whose sidedness is 1 or less.
struct AbsorbedShortwave {
    std::vector<float> top, bottom, total;
};

AbsorbedShortwave absorbed_shortwave(const backend::EnergyBalanceProcessRequestView& r,
                                     const std::function<IncidentRadiation()>& shortwave) {
    const size_t n = static_cast<size_t>(r.n_elements);
    AbsorbedShortwave sw;
    // Precomputed values are already absorbed amounts, so they are copied without applying the
    // albedo, and the shortwave callback is not called.
    if (r.precomputed_shortwave) {
        sw.top.assign(r.absorbed_shortwave_top.data, r.absorbed_shortwave_top.data + n);
        sw.bottom.assign(r.absorbed_shortwave_bottom.data, r.absorbed_shortwave_bottom.data + n);
    } else {
        const IncidentRadiation incident = shortwave();
        // The lengths are checked before the loop indexes both sides up to n.
        if (incident.top.size() != n || incident.bottom.size() != n)
            throw std::runtime_error("native shortwave result length does not match elements");
        sw.top.resize(n);
        sw.bottom.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // The part not reflected is absorbed: an albedo of 0.2 gives 0.8, so 500 incident
            // becomes 400 absorbed.
            const float absorptance = 1.0f - r.sw_albedo[i];
            sw.top[i] = incident.top[i] * absorptance;
            sw.bottom[i] = r.sidedness[i] > 1.0f ? incident.bottom[i] * absorptance : 0.0f;
        }
    }
    sw.total.resize(n);
    // Precomputed input may carry a bottom value for a one-sided element, so it is cleared here
    // before summing. Top 300 and bottom 50 with sidedness 1 give a total of 300.
    for (size_t i = 0; i < n; ++i) {
        if (r.sidedness[i] <= 1.0f) sw.bottom[i] = 0.0f;
        sw.total[i] = sw.top[i] + sw.bottom[i];
    }
    return sw;
}

}  // namespace

// Supplies the element evaluation of this library as the solver and forwards to the overload
// below. Capturing r by reference works because the solver is used while the caller's request is
// still alive.
backend::EnergyBalanceProcessResult run_energy_balance_process(const backend::EnergyBalanceProcessRequestView& r,
                                                               const LongwaveExchange& exchange,
                                                               const std::function<IncidentRadiation()>& shortwave) {
    return run_energy_balance_process(
        r, exchange, shortwave,
        [&r](const std::vector<float>& temperature, const std::vector<float>& absorbed_shortwave,
             const std::vector<float>& absorbed_longwave, bool solve) {
            return evaluate_energy_balance_elements(r, temperature, absorbed_shortwave, absorbed_longwave, solve);
        });
}

backend::EnergyBalanceProcessResult run_energy_balance_process(const backend::EnergyBalanceProcessRequestView& r,
                                                               const LongwaveExchange& exchange,
                                                               const std::function<IncidentRadiation()>& shortwave,
                                                               const SurfaceEnergySolve& solve_elements) {
    const size_t n = static_cast<size_t>(r.n_elements);
    // The solver lambda below reads sw.total by reference on every call, so the three arrays may
    // be moved into the result only after the closure has returned.
    AbsorbedShortwave sw = absorbed_shortwave(r, shortwave);
    auto state = radiative_temperature_closure<backend::EnergyBalanceElementResult>(
        coupling_controls(r), exchange,
        [&](const std::vector<float>& temperature, const std::vector<float>& absorbed_longwave, bool solving) {
            return solve_elements(temperature, sw.total, absorbed_longwave, solving);
        });

    backend::EnergyBalanceProcessResult out;
    out.absorbed_shortwave_top = std::move(sw.top);
    out.absorbed_shortwave_bottom = std::move(sw.bottom);
    out.absorbed_shortwave = std::move(sw.total);
    out.emitted_longwave = std::move(state.result.emitted_longwave);
    out.ground_heat.assign(r.ground_heat.data, r.ground_heat.data + n);
    out.history = std::move(state.max_temperature_change);
    // This must come before the loop below, which reads element_converged and overwrites the
    // fluxes of inactive elements.
    take_coupled_state(out, state, r.active.data, n);
    bool converged = state.converged;
    // An active element that did not converge clears the overall flag even if the closure
    // converged; an inactive one has no say. With active flags 1, 1, 0 and element flags 1, 0, 0
    // the result is not converged because of the second element. Inactive elements report zero
    // fluxes but keep their absorbed shortwave and emitted longwave.
    for (size_t i = 0; i < n; ++i) {
        if (r.active[i] != 0) {
            if (out.element_converged[i] == 0) converged = false;
            continue;
        }
        out.ground_heat[i] = 0.0f;
        out.latent_heat[i] = 0.0f;
        out.sensible_heat[i] = 0.0f;
        out.net_radiation[i] = 0.0f;
        out.element_converged[i] = 0;
    }
    out.converged = converged;
    return out;
}

}  // namespace qaro::physiology
