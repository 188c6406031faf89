// SIF finalisation: per-element fluorescence yield and the absorbed spectra of
// the selected bands.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/sif_bins.hpp"

namespace qaro::physiology {

// Derives each element's fluorescence yield and keeps only the selected bands of its absorbed top
// and bottom spectra. The request is validated before anything is allocated, and the outputs get
// their full size before the loop. Each iteration then writes the slots of its own element e, so
// the threads share nothing but read-only input.
backend::SifProcessResult finalize_sif_elements(const backend::SifProcessRequestView& r) {
    backend::validate_sif_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const long n = r.n_elements;
    const size_t selected = static_cast<size_t>(r.n_selected_bands);
    const bool element_yield = r.element_phi_f.given();
    backend::SifProcessResult out;
    out.phi_f.assign(n, 0.0f);
    out.absorbed_top.assign(static_cast<size_t>(n) * selected, 0.0f);
    out.absorbed_bottom.assign(static_cast<size_t>(n) * selected, 0.0f);
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) {
        out.phi_f[e] =
            sif_element_yield(element_yield, r.element_phi_f.data, r.material_ids.data, r.material_phi_f.data, e);
        // With 3 selected bands, element 2 fills output slots 6 to 8, and slot 7 takes the band
        // named by selected_band_indices[1].
        select_sif_bands(r.absorbed_top.data, r.absorbed_bottom.data, r.selected_band_indices.data, r.n_bands,
                         r.n_selected_bands, out.absorbed_top.data(), out.absorbed_bottom.data(), e);
    }
    return out;
}

}  // namespace qaro::physiology
