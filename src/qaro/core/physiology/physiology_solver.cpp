// The leaf physiology solve over independent elements.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/element_records.hpp"

namespace qaro::physiology {
namespace {

// Gathers the request's data pointers and settings into the plain struct the element solve reads.
// No array contents are copied, so the request's buffers must outlive its use.
PhysiologyElementArrays physiology_element_arrays(const backend::PhysiologyRequestView& r) {
    PhysiologyElementArrays a{};
    a.n_elements = r.n_elements;
    a.n_bands = r.n_bands;
    a.apar = r.apar.data;
    a.temperature = r.temperature.data;
    a.co2 = r.co2.data;
    a.relative_humidity = r.relative_humidity.data;
    a.vcmax25 = r.vcmax25.data;
    a.jmax25 = r.jmax25.data;
    a.rd25 = r.rd25.data;
    a.ball_berry_slope = r.ball_berry_slope.data;
    a.ball_berry_intercept = r.ball_berry_intercept.data;
    a.quantum_yield = r.quantum_yield.data;
    // The two switches become 1 or 0 here.
    a.dynamic_energy_balance = r.dynamic_energy_balance ? 1 : 0;
    a.solve_temperature = r.solve_temperature ? 1 : 0;
    a.absorbed_shortwave = r.absorbed_shortwave.data;
    a.absorbed_longwave = r.absorbed_longwave.data;
    a.air_temperature = r.air_temperature.data;
    a.vapor_pressure = r.vapor_pressure.data;
    a.pressure = r.pressure.data;
    a.wind = r.wind.data;
    a.emissivity = r.emissivity.data;
    a.sidedness = r.sidedness.data;
    a.leaf_width = r.leaf_width.data;
    a.stomata_sides = r.stomata_sides.data;
    a.max_iterations = r.max_iterations;
    a.tolerance = r.tolerance;
    return a;
}

}  // namespace

// Validates first, then sizes the outputs, then takes raw pointers to them, and only then runs the
// loop. The pointers in `o` refer to the vectors of `out`, so no output vector may be resized
// between that step and the end of the loop.
backend::PhysiologyResult solve_physiology_elements(const backend::PhysiologyRequestView& r) {
    backend::validate_physiology_request(r);
    // Rejects an empty request as well as a negative count, before n is used as a vector size.
    if (r.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const long n = r.n_elements;
    backend::PhysiologyResult out;
    out.an.assign(n, 0.0f);
    out.gs.assign(n, 0.0f);
    out.ci.assign(n, 0.0f);
    out.phi_f.assign(n, 0.0f);
    out.converged.assign(n, 0);
    const bool energy = r.dynamic_energy_balance;
    // Without the energy balance these four vectors stay empty, and their pointers in `o` stay
    // null.
    if (energy) {
        out.temperature.assign(n, 0.0f);
        out.net_radiation.assign(n, 0.0f);
        out.sensible_heat.assign(n, 0.0f);
        out.latent_heat.assign(n, 0.0f);
    }
    const PhysiologyElementArrays in = physiology_element_arrays(r);
    PhysiologyOutputArrays o{out.an.data(), out.gs.data(), out.ci.data(), out.phi_f.data(), out.converged.data(),
                             nullptr,       nullptr,       nullptr,       nullptr};
    if (energy) {
        o.temperature = out.temperature.data();
        o.net_radiation = out.net_radiation.data();
        o.sensible_heat = out.sensible_heat.data();
        o.latent_heat = out.latent_heat.data();
    }
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    // The static schedule splits the range among threads only from kParallelElementThreshold
    // elements upward; below that the loop runs on the calling thread. `in` and `o` are shared by
    // all iterations, so an element's solve must write only at its own index e.
    for (long e = 0; e < n; ++e) solve_physiology_element(in, o, e);
    return out;
}

}  // namespace qaro::physiology
