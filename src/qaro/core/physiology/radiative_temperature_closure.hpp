#pragma once
// The radiative-temperature coupling loop: alternate a longwave transport over
// the scene's primitives at the current temperatures with a per-element solve,
// damp the update, confirm convergence with one more pass, and finish with a
// final transport, a final solve and a diagnostic evaluation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/physiology/coupling_history.hpp"
#include "core/result_records.hpp"

namespace qaro::physiology {

// Incident radiation on the front (top) and back (bottom) face of every element.
struct IncidentRadiation {
    std::vector<float> top;
    std::vector<float> bottom;
};

// What the loop needs of a scene: store the primitive temperatures the next
// transport emits from, and run the two-sided longwave transport.
struct LongwaveExchange {
    std::function<void(const std::vector<float>&)> set_temperatures;
    std::function<IncidentRadiation()> transport;
};

struct CouplingControls {
    size_t n_elements = 0;
    const float* initial_temperature = nullptr;
    const uint8_t* active = nullptr;
    const float* emissivity = nullptr;
    const float* sidedness = nullptr;
    int32_t max_iterations = 1;
    float tolerance = 0.0f;
    float damping = 1.0f;
};

// The loop controls of a coupled process request; both process views name them alike.
template <typename Request>
CouplingControls coupling_controls(const Request& r) {
    CouplingControls c;
    c.n_elements = static_cast<size_t>(r.n_elements);
    c.initial_temperature = r.initial_temperature.data;
    c.active = r.active.data;
    c.emissivity = r.emissivity.data;
    c.sidedness = r.sidedness.data;
    c.max_iterations = r.max_iterations;
    c.tolerance = r.convergence_tolerance;
    c.damping = r.damping;
    return c;
}

// Absorbed longwave per face: the incident longwave times the emissivity; the
// back face of a one-sided element absorbs nothing.
template <typename T>
void longwave_step(const CouplingControls& c, const LongwaveExchange& exchange,
                   RadiativeTemperatureCouplingResult<T>& state) {
    exchange.set_temperatures(state.temperature);
    const IncidentRadiation lw = exchange.transport();
    if (lw.top.size() != c.n_elements || lw.bottom.size() != c.n_elements)
        throw std::runtime_error("native longwave result length does not match elements");
    for (size_t i = 0; i < c.n_elements; ++i) {
        const float top = lw.top[i] * c.emissivity[i];
        const float bottom = c.sidedness[i] > 1.0f ? lw.bottom[i] * c.emissivity[i] : 0.0f;
        state.absorbed_longwave_top[i] = top;
        state.absorbed_longwave_bottom[i] = bottom;
        state.absorbed_longwave[i] = top + bottom;
    }
}

template <typename T>
void require_closure_lengths(const T& result, size_t n) {
    if (result.temperature.size() != n || result.converged.size() != n)
        throw std::runtime_error("native closure result length does not match elements");
}

// Largest damped distance w |T_solved - T| over the active elements, and
// whether every active element's solve converged.
template <typename T>
std::pair<float, bool> closure_residual(const CouplingControls& c, const std::vector<float>& temperature,
                                        const T& solved) {
    float residual = 0.0f;
    bool all_converged = true;
    for (size_t i = 0; i < c.n_elements; ++i) {
        if (c.active[i] == 0) continue;
        residual = std::max(residual, c.damping * std::fabs(solved.temperature[i] - temperature[i]));
        all_converged = all_converged && solved.converged[i] == 1;
    }
    return {residual, all_converged};
}

// `solve(temperature, absorbed_longwave, solving)` returns the element result;
// with `solving` false it evaluates at the given temperatures.
template <typename T, typename Solve>
RadiativeTemperatureCouplingResult<T> radiative_temperature_closure(const CouplingControls& c,
                                                                    const LongwaveExchange& exchange, Solve&& solve) {
    const size_t n = c.n_elements;
    RadiativeTemperatureCouplingResult<T> state;
    state.temperature.assign(c.initial_temperature, c.initial_temperature + n);
    state.absorbed_longwave_top.assign(n, 0.0f);
    state.absorbed_longwave_bottom.assign(n, 0.0f);
    state.absorbed_longwave.assign(n, 0.0f);
    // Budgets near 2^31 are valid: reserve a little and let the records grow.
    state.max_temperature_change.reserve(
        static_cast<size_t>(std::min<int64_t>(c.max_iterations, CouplingConvergenceHistory::kInitialReserve)));
    CouplingConvergenceHistory history;
    history.reserve(static_cast<uint64_t>(std::max<int32_t>(c.max_iterations, 0)));
    exchange.set_temperatures(state.temperature);

    for (int32_t k = 1; k <= c.max_iterations; ++k) {
        longwave_step(c, exchange, state);
        T solved = solve(state.temperature, state.absorbed_longwave, true);
        require_closure_lengths(solved, n);
        float largest_change = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            if (c.active[i] == 0) continue;
            const float old_t = state.temperature[i];
            const float new_t = c.damping * solved.temperature[i] + (1.0f - c.damping) * old_t;
            largest_change = std::max(largest_change, std::fabs(new_t - old_t));
            state.temperature[i] = new_t;
        }
        state.result = std::move(solved);
        exchange.set_temperatures(state.temperature);

        float value = largest_change;
        bool confirmed = false;
        if (largest_change < c.tolerance) {
            longwave_step(c, exchange, state);
            T check = solve(state.temperature, state.absorbed_longwave, true);
            require_closure_lengths(check, n);
            std::tie(value, confirmed) = closure_residual(c, state.temperature, check);
            state.element_converged = check.converged;
            state.result = std::move(check);
        }
        state.iterations = k;
        state.max_temperature_change.push_back(value);
        history.record(static_cast<uint32_t>(k), value, 0.0f, 0.0f);
        if (confirmed && value <= c.tolerance) {
            history.converged = true;
            break;
        }
    }

    longwave_step(c, exchange, state);
    T final_solve = solve(state.temperature, state.absorbed_longwave, true);
    require_closure_lengths(final_solve, n);
    const auto [final_residual, all_converged] = closure_residual(c, state.temperature, final_solve);
    state.element_converged = final_solve.converged;
    T diagnostic = solve(state.temperature, state.absorbed_longwave, false);
    if (diagnostic.temperature.size() != n)
        throw std::runtime_error("native closure diagnostic length does not match elements");
    state.result = std::move(diagnostic);

    state.max_temperature_change.back() = final_residual;
    state.final_max_temperature_change = final_residual;
    state.converged = all_converged && final_residual < c.tolerance;
    return state;
}

// Moves what every coupled process reports alike out of the final coupling state:
// the coupled temperatures, the final longwave, the diagnostic heat fluxes, the
// per-element convergence and a copy of the active mask.
template <typename Out, typename T>
void take_coupled_state(Out& out, RadiativeTemperatureCouplingResult<T>& state, const uint8_t* active, size_t n) {
    out.temperature = state.temperature;
    out.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    out.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    out.absorbed_longwave = std::move(state.absorbed_longwave);
    out.net_radiation = std::move(state.result.net_radiation);
    out.sensible_heat = std::move(state.result.sensible_heat);
    out.latent_heat = std::move(state.result.latent_heat);
    out.active_mask.assign(active, active + n);
    out.element_converged = std::move(state.element_converged);
    out.iterations = static_cast<uint32_t>(state.iterations);
    out.final_max_temperature_change = state.final_max_temperature_change;
}

}  // namespace qaro::physiology
