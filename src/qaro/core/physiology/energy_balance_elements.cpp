// Per-element surface energy balance of the energy-balance process.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/surface_energy_balance.hpp"

namespace qaro::physiology {

backend::EnergyBalanceElementResult evaluate_energy_balance_elements(
    const backend::EnergyBalanceProcessRequestView& r, const std::vector<float>& temperature,
    const std::vector<float>& absorbed_shortwave, const std::vector<float>& absorbed_longwave, bool solve) {
    if (r.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    const long n = r.n_elements;
    backend::EnergyBalanceElementResult out;
    for (auto* v : {&out.temperature, &out.net_radiation, &out.sensible_heat, &out.latent_heat, &out.emitted_longwave})
        v->assign(n, 0.0f);
    out.converged.assign(n, 0);
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) {
        if (r.active[e] == 0) {
            out.temperature[e] = temperature[e];
            continue;
        }
        SurfaceEnergyInputs in;
        in.absorbed_radiation = absorbed_shortwave[e] + absorbed_longwave[e];
        in.emissivity = r.emissivity[e];
        in.sidedness = r.sidedness[e];
        in.sensible_derivative = r.sensible_derivative[e];
        in.latent_coefficient = r.latent_coefficient[e];
        in.ground_heat = r.ground_heat[e];
        in.air_temperature = r.air_temperature;
        in.vapor_pressure = r.vapor_pressure;
        const SurfaceEnergyState s =
            solve_surface_energy_balance(temperature[e], in, solve, r.newton_max_iterations, r.newton_tolerance);
        out.temperature[e] = s.temperature;
        out.net_radiation[e] = s.net_radiation;
        out.sensible_heat[e] = s.sensible_heat;
        out.latent_heat[e] = s.latent_heat;
        out.emitted_longwave[e] = s.emitted_longwave;
        out.converged[e] = s.converged ? 1 : 0;
    }
    return out;
}

}  // namespace qaro::physiology
