// The leaf physiology solve over independent elements.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/leaf_model.hpp"

namespace qaro::physiology {
namespace {

LeafElementInputs leaf_element_inputs(const backend::PhysiologyRequestView& r, size_t e) {
    LeafElementInputs in;
    const size_t bands = static_cast<size_t>(r.n_bands);
    float apar = 0.0f;
    for (size_t b = 0; b < bands; ++b) apar += r.apar[e * bands + b];
    in.apar = apar;
    in.temperature = r.temperature[e];
    in.co2 = r.co2[e];
    in.relative_humidity = r.relative_humidity[e];
    in.leaf = {r.vcmax25[e], r.jmax25[e], r.rd25[e], r.ball_berry_slope[e], r.ball_berry_intercept[e],
               r.quantum_yield[e]};
    if (r.dynamic_energy_balance) {
        in.energy.absorbed_radiation = r.absorbed_shortwave[e] + r.absorbed_longwave[e];
        in.energy.air_temperature = r.air_temperature[e];
        in.energy.vapor_pressure = r.vapor_pressure[e];
        in.energy.emissivity = r.emissivity[e];
        in.energy.sidedness = r.sidedness[e];
        in.energy.leaf_width = r.leaf_width[e];
        in.energy.stomata_sides = r.stomata_sides[e];
        in.energy.pressure = r.pressure[e];
        in.energy.wind = r.wind[e];
    }
    return in;
}

}  // namespace

backend::PhysiologyResult solve_physiology_elements(const backend::PhysiologyRequestView& r) {
    backend::validate_physiology_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const long n = r.n_elements;
    backend::PhysiologyResult out;
    out.an.assign(n, 0.0f);
    out.gs.assign(n, 0.0f);
    out.ci.assign(n, 0.0f);
    out.phi_f.assign(n, 0.0f);
    out.converged.assign(n, 0);
    const bool energy = r.dynamic_energy_balance;
    if (energy) {
        out.temperature.assign(n, 0.0f);
        out.net_radiation.assign(n, 0.0f);
        out.sensible_heat.assign(n, 0.0f);
        out.latent_heat.assign(n, 0.0f);
    }
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) {
        const LeafElementSolution s = solve_leaf_element(leaf_element_inputs(r, static_cast<size_t>(e)), energy,
                                                         r.solve_temperature, r.max_iterations, r.tolerance);
        out.an[e] = s.photosynthesis.an;
        out.gs[e] = s.photosynthesis.gs;
        out.ci[e] = s.photosynthesis.ci;
        out.phi_f[e] = s.photosynthesis.phi_f;
        out.converged[e] = s.converged ? 1 : 0;
        if (energy) {
            out.temperature[e] = s.temperature;
            out.net_radiation[e] = s.energy.net_radiation;
            out.sensible_heat[e] = s.energy.sensible_heat;
            out.latent_heat[e] = s.energy.latent_heat;
        }
    }
    return out;
}

}  // namespace qaro::physiology
