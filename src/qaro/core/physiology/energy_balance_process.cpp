// The energy-balance process: shortwave computed once, then the surface energy
// balance coupled with the longwave exchange between primitives.
#include <stdexcept>
#include <vector>

#include "core/physiology/coupled_processes.hpp"
#include "core/physiology/element_processes.hpp"

namespace qaro::physiology {
namespace {

struct AbsorbedShortwave {
    std::vector<float> top, bottom, total;
};

AbsorbedShortwave absorbed_shortwave(const backend::EnergyBalanceProcessRequestView& r,
                                     const std::function<IncidentRadiation()>& shortwave) {
    const size_t n = static_cast<size_t>(r.n_elements);
    AbsorbedShortwave sw;
    if (r.precomputed_shortwave) {
        sw.top.assign(r.absorbed_shortwave_top.data, r.absorbed_shortwave_top.data + n);
        sw.bottom.assign(r.absorbed_shortwave_bottom.data, r.absorbed_shortwave_bottom.data + n);
    } else {
        const IncidentRadiation incident = shortwave();
        if (incident.top.size() != n || incident.bottom.size() != n)
            throw std::runtime_error("native shortwave result length does not match elements");
        sw.top.resize(n);
        sw.bottom.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const float absorptance = 1.0f - r.sw_albedo[i];
            sw.top[i] = incident.top[i] * absorptance;
            sw.bottom[i] = r.sidedness[i] > 1.0f ? incident.bottom[i] * absorptance : 0.0f;
        }
    }
    sw.total.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (r.sidedness[i] <= 1.0f) sw.bottom[i] = 0.0f;
        sw.total[i] = sw.top[i] + sw.bottom[i];
    }
    return sw;
}

}  // namespace

backend::EnergyBalanceProcessResult run_energy_balance_process(const backend::EnergyBalanceProcessRequestView& r,
                                                               const LongwaveExchange& exchange,
                                                               const std::function<IncidentRadiation()>& shortwave) {
    const size_t n = static_cast<size_t>(r.n_elements);
    AbsorbedShortwave sw = absorbed_shortwave(r, shortwave);
    CouplingControls controls;
    controls.n_elements = n;
    controls.initial_temperature = r.initial_temperature.data;
    controls.active = r.active.data;
    controls.emissivity = r.emissivity.data;
    controls.sidedness = r.sidedness.data;
    controls.max_iterations = r.max_iterations;
    controls.tolerance = r.convergence_tolerance;
    controls.damping = r.damping;
    auto state = radiative_temperature_closure<backend::EnergyBalanceElementResult>(
        controls, exchange,
        [&](const std::vector<float>& temperature, const std::vector<float>& absorbed_longwave, bool solving) {
            return evaluate_energy_balance_elements(r, temperature, sw.total, absorbed_longwave, solving);
        });

    backend::EnergyBalanceProcessResult out;
    backend::EnergyBalanceElementResult& diagnostic = state.result;
    out.temperature = state.temperature;
    out.absorbed_shortwave_top = std::move(sw.top);
    out.absorbed_shortwave_bottom = std::move(sw.bottom);
    out.absorbed_shortwave = std::move(sw.total);
    out.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    out.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    out.absorbed_longwave = std::move(state.absorbed_longwave);
    out.emitted_longwave = std::move(diagnostic.emitted_longwave);
    out.net_radiation = std::move(diagnostic.net_radiation);
    out.sensible_heat = std::move(diagnostic.sensible_heat);
    out.latent_heat = std::move(diagnostic.latent_heat);
    out.ground_heat.assign(r.ground_heat.data, r.ground_heat.data + n);
    out.history = std::move(state.max_temperature_change);
    out.active_mask.assign(r.active.data, r.active.data + n);
    out.element_converged = std::move(state.element_converged);
    bool converged = state.converged;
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
    out.iterations = static_cast<uint32_t>(state.iterations);
    out.converged = converged;
    out.final_max_temperature_change = state.final_max_temperature_change;
    return out;
}

}  // namespace qaro::physiology
