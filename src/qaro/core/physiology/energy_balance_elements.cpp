// Per-element surface energy balance of the energy-balance process.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/element_records.hpp"

namespace qaro::physiology {

// Evaluates the elements in one pass and returns newly allocated arrays of n_elements entries. The
// inputs go on as bare pointers without lengths, so the caller must supply vectors and request
// arrays that cover n_elements and stay alive for the call.
backend::EnergyBalanceElementResult evaluate_energy_balance_elements(
    const backend::EnergyBalanceProcessRequestView& r, const std::vector<float>& temperature,
    const std::vector<float>& absorbed_shortwave, const std::vector<float>& absorbed_longwave, bool solve) {
    if (r.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    const long n = r.n_elements;
    backend::EnergyBalanceElementResult out;
    for (auto* v : {&out.temperature, &out.net_radiation, &out.sensible_heat, &out.latent_heat, &out.emitted_longwave})
        v->assign(n, 0.0f);
    out.converged.assign(n, 0);
    FixedEnergyElementArrays in{};
    in.n_elements = r.n_elements;
    in.active = r.active.data;
    in.temperature = temperature.data();
    in.absorbed_shortwave = absorbed_shortwave.data();
    in.absorbed_longwave = absorbed_longwave.data();
    in.emissivity = r.emissivity.data;
    in.sidedness = r.sidedness.data;
    in.sensible_derivative = r.sensible_derivative.data;
    in.latent_coefficient = r.latent_coefficient.data;
    in.ground_heat = r.ground_heat.data;
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    // With solve false the limit is zero, so the same element routine runs without being granted
    // any Newton iterations.
    in.max_iterations = solve ? r.newton_max_iterations : 0;
    in.tolerance = r.newton_tolerance;
    // These pointers are taken after the arrays have their final size; resizing one later would
    // leave its pointer dangling. The threads share both structs and are told apart only by the
    // index e.
    const SurfaceEnergyOutputArrays o{out.temperature.data(), out.net_radiation.data(),    out.sensible_heat.data(),
                                      out.latent_heat.data(), out.emitted_longwave.data(), out.converged.data()};
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) solve_fixed_energy_element(in, o, e);
    return out;
}

}  // namespace qaro::physiology
