// SIF finalisation: per-element fluorescence yield and the absorbed spectra of
// the selected bands.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"

namespace qaro::physiology {

backend::SifProcessResult finalize_sif_elements(const backend::SifProcessRequestView& r) {
    backend::validate_sif_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    const long n = r.n_elements;
    const size_t bands = static_cast<size_t>(r.n_bands);
    const size_t selected = static_cast<size_t>(r.n_selected_bands);
    const bool element_yield = r.element_phi_f.given();
    backend::SifProcessResult out;
    out.phi_f.assign(n, 0.0f);
    out.absorbed_top.assign(static_cast<size_t>(n) * selected, 0.0f);
    out.absorbed_bottom.assign(static_cast<size_t>(n) * selected, 0.0f);
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) {
        const int32_t k = r.material_ids[e];
        out.phi_f[e] = element_yield ? r.element_phi_f[e] : (k >= 0 ? r.material_phi_f[k] : 0.0f);
        for (size_t j = 0; j < selected; ++j) {
            const size_t b = static_cast<size_t>(r.selected_band_indices[j]);
            out.absorbed_top[e * selected + j] = r.absorbed_top[e * bands + b];
            out.absorbed_bottom[e * selected + j] = r.absorbed_bottom[e * bands + b];
        }
    }
    return out;
}

}  // namespace qaro::physiology
