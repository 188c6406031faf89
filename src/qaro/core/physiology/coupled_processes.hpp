#pragma once
// The dynamic photosynthesis and energy-balance processes: a radiative-temperature
// coupling over the scene's primitives, with the leaf model or the surface
// energy balance as element solve. The scene is reached only through the
// exchange callbacks, so every backend with a longwave transport can run them.
#include <functional>
#include <vector>

#include "core/physiology/radiative_temperature_closure.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"

namespace qaro::physiology {

// The per-element solves of the coupled processes: the leaf physiology solve of
// a whole request, and the surface energy balance at given temperatures with the
// absorbed shortwave and longwave per element (`solve` false: evaluation only).
// The CPU backend solves on the host; a GPU backend passes its device solve.
using PhysiologySolve = std::function<backend::PhysiologyResult(const backend::PhysiologyRequestView&)>;
using SurfaceEnergySolve = std::function<backend::EnergyBalanceElementResult(
    const std::vector<float>& temperature, const std::vector<float>& absorbed_shortwave,
    const std::vector<float>& absorbed_longwave, bool solve)>;

// Runs on a validated request whose element count matches the scene, after the
// scene's primitive emissivities were set to the request's. An element of
// emissivity 0 exchanges no longwave: it absorbs none and its leaf emits none.
backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(
    const backend::DynamicPhotosynthesisProcessRequestView& request, const LongwaveExchange& exchange);
backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(
    const backend::DynamicPhotosynthesisProcessRequestView& request, const LongwaveExchange& exchange,
    const PhysiologySolve& solve_leaves);

// `shortwave` is the two-sided shortwave transport with the request's sun, sky
// and albedos; it is called only when the absorbed shortwave is not precomputed.
backend::EnergyBalanceProcessResult run_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request, const LongwaveExchange& exchange,
    const std::function<IncidentRadiation()>& shortwave);
backend::EnergyBalanceProcessResult run_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request, const LongwaveExchange& exchange,
    const std::function<IncidentRadiation()>& shortwave, const SurfaceEnergySolve& solve_elements);

}  // namespace qaro::physiology
