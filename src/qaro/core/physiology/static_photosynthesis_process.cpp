// The static photosynthesis process over scene elements with per-material leaves.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/static_photosynthesis.hpp"

namespace qaro::physiology {

backend::PhotosynthesisProcessResult run_static_photosynthesis(const backend::PhotosynthesisProcessRequestView& r) {
    backend::validate_photosynthesis_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    const long n = r.n_elements;
    const size_t bands = static_cast<size_t>(r.n_bands);
    backend::PhotosynthesisProcessResult out;
    for (auto* v : {&out.temperature, &out.an, &out.gs, &out.phi_f, &out.apar, &out.temperature_sunlit,
                    &out.temperature_shaded, &out.sunlit_fraction, &out.apar_sunlit, &out.apar_shaded,
                    &out.an_sunlit, &out.an_shaded})
        v->assign(n, 0.0f);
    out.active_mask.assign(n, 0);
    out.converged.assign(n, 0);
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e) {
        const int32_t k = r.material_ids[e];
        const bool active = k >= 0 && r.material_active[k] != 0;
        LeafParameters leaf;
        bool fluorescent = false;
        if (active) {
            leaf = {r.vcmax25[k], r.jmax25[k], r.rd25[k], r.ball_berry_slope[k], r.ball_berry_intercept[k],
                    r.quantum_yield[k]};
            fluorescent = r.material_fluorescent[k] != 0;
        }
        const size_t row = static_cast<size_t>(e) * bands;
        const float f = r.sunlit_fraction[e];
        const StaticPhotosynthesisElement s = static_photosynthesis_element(
            active, fluorescent, r.absorbed_top.data + row, r.absorbed_bottom.data + row,
            r.absorbed_direct.data + row, r.wavelengths.data, r.n_bands, f, r.element_temperature[e],
            r.element_temperature_shaded[e], leaf, r.co2, r.relative_humidity, r.max_iterations, r.tolerance);
        out.temperature[e] = s.temperature;
        out.an[e] = s.an;
        out.gs[e] = s.gs;
        out.phi_f[e] = s.phi_f;
        out.apar[e] = s.apar;
        out.active_mask[e] = s.is_active ? 1 : 0;
        out.converged[e] = s.converged ? 1 : 0;
        out.temperature_sunlit[e] = r.element_temperature[e];
        out.temperature_shaded[e] = r.element_temperature_shaded[e];
        out.sunlit_fraction[e] = f;
        out.apar_sunlit[e] = s.apar_sunlit;
        out.apar_shaded[e] = s.apar_shaded;
        out.an_sunlit[e] = s.an_sunlit;
        out.an_shaded[e] = s.an_shaded;
    }
    return out;
}

}  // namespace qaro::physiology
