#pragma once
// The dynamic photosynthesis and energy-balance processes: a radiative-temperature
// coupling over the scene's primitives, with the leaf model or the surface
// energy balance as element solve. The scene is reached only through the
// exchange callbacks, so every backend with a longwave transport can run them.
#include <functional>
#include <vector>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/radiative_temperature_closure.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"

namespace qaro::physiology {

// The per-element solves of the two processes, supplied by the backend that runs
// them (the host loops of element_processes.hpp, or a device dispatch).
using LeafSolve = std::function<backend::PhysiologyResult(const backend::PhysiologyRequestView&)>;
using SurfaceSolve = std::function<backend::EnergyBalanceElementResult(
    const std::vector<float>& temperature, const std::vector<float>& absorbed_shortwave,
    const std::vector<float>& absorbed_longwave, bool solve)>;

// Runs on a validated request whose element count matches the scene, after the
// scene's primitive emissivities were set to the request's. An element of
// emissivity 0 exchanges no longwave: it absorbs none and its leaf emits none.
backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(
    const backend::DynamicPhotosynthesisProcessRequestView& request, const LongwaveExchange& exchange,
    const LeafSolve& solve);

// `shortwave` is the two-sided shortwave transport with the request's sun, sky
// and albedos; it is called only when the absorbed shortwave is not precomputed.
backend::EnergyBalanceProcessResult run_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request, const LongwaveExchange& exchange,
    const std::function<IncidentRadiation()>& shortwave, const SurfaceSolve& solve);

// The two processes with the host element solves.
inline backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(
    const backend::DynamicPhotosynthesisProcessRequestView& request, const LongwaveExchange& exchange) {
    return run_dynamic_photosynthesis(request, exchange, solve_physiology_elements);
}

inline backend::EnergyBalanceProcessResult run_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request, const LongwaveExchange& exchange,
    const std::function<IncidentRadiation()>& shortwave) {
    return run_energy_balance_process(
        request, exchange, shortwave,
        [&request](const std::vector<float>& t, const std::vector<float>& sw, const std::vector<float>& lw,
                   bool solve) { return evaluate_energy_balance_elements(request, t, sw, lw, solve); });
}

}  // namespace qaro::physiology
