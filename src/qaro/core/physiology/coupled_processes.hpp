#pragma once
// The dynamic photosynthesis and energy-balance processes: a radiative-temperature
// coupling over the scene's primitives, with the leaf model or the surface
// energy balance as element solve. The scene is reached only through the
// exchange callbacks, so every backend with a longwave transport can run them.
#include <functional>

#include "core/physiology/radiative_temperature_closure.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"

namespace qaro::physiology {

// Runs on a validated request whose element count matches the scene, after the
// scene's primitive emissivities were set to the request's.
backend::DynamicPhotosynthesisProcessResult run_dynamic_photosynthesis(
    const backend::DynamicPhotosynthesisProcessRequestView& request, const LongwaveExchange& exchange);

// `shortwave` is the two-sided shortwave transport with the request's sun, sky
// and albedos; it is called only when the absorbed shortwave is not precomputed.
backend::EnergyBalanceProcessResult run_energy_balance_process(
    const backend::EnergyBalanceProcessRequestView& request, const LongwaveExchange& exchange,
    const std::function<IncidentRadiation()>& shortwave);

}  // namespace qaro::physiology
