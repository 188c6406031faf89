#pragma once
// Host evaluation of the per-element leaf and SIF processes. Each validates its
// request, sizes its outputs before one OpenMP loop (default team, static
// schedule) and leaves the execution identity to the calling backend.
#include <vector>

#include "core/physiology/element_records.hpp"
#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"

namespace qaro::physiology {

// Element loops shorter than this run on the calling thread: starting an OpenMP
// team costs more than it saves there, and its idle threads keep spinning on the
// cores the scene's transport workers need next (the coupled processes alternate
// both). Every element is computed the same way either way.
constexpr long kParallelElementThreshold = 4096;

backend::PhysiologyResult solve_physiology_elements(const backend::PhysiologyRequestView& request);

backend::PhotosynthesisProcessResult run_static_photosynthesis(
    const backend::PhotosynthesisProcessRequestView& request);

// Every vector of the static photosynthesis result sized to n elements, and one
// element's record stored into them (also the GPU backend's unpacking).
backend::PhotosynthesisProcessResult sized_photosynthesis_result(size_t n);
void store_photosynthesis_element(const PhotosynthesisElementOutputs& element, size_t e,
                                  backend::PhotosynthesisProcessResult& out);

backend::SifProcessResult finalize_sif_elements(const backend::SifProcessRequestView& request);

backend::SifSourceAssemblyResult assemble_sif_source_fields(const backend::SifSourceAssemblyRequestView& request);

// Surface energy balance of every element at `temperature`, with the absorbed
// shortwave and longwave totals per element; `solve` selects the Newton solve.
backend::EnergyBalanceElementResult evaluate_energy_balance_elements(
    const backend::EnergyBalanceProcessRequestView& request, const std::vector<float>& temperature,
    const std::vector<float>& absorbed_shortwave, const std::vector<float>& absorbed_longwave, bool solve);

}  // namespace qaro::physiology
