// The static photosynthesis process over scene elements with per-material leaves.
#include <stdexcept>

#include "core/physiology/element_processes.hpp"
#include "core/physiology/element_records.hpp"

namespace qaro::physiology {

// Runs the static photosynthesis model over the scene's elements and gathers the outputs into one
// result of parallel arrays. run_static_photosynthesis validates the request, sizes the result,
// points a flat input record at the request's buffers and evaluates the elements in a parallel
// loop. Each output array must have its full length before that loop, because results are stored
// by index and no array grows.
backend::PhotosynthesisProcessResult sized_photosynthesis_result(size_t n) {
    backend::PhotosynthesisProcessResult out;
    for (auto* v :
         {&out.temperature, &out.an, &out.gs, &out.phi_f, &out.apar, &out.temperature_sunlit, &out.temperature_shaded,
          &out.sunlit_fraction, &out.apar_sunlit, &out.apar_shaded, &out.an_sunlit, &out.an_shaded})
        v->assign(n, 0.0f);
    out.active_mask.assign(n, 0);
    out.converged.assign(n, 0);
    return out;
}

// Touches index e alone in each array, so out must already hold more than e entries.
void store_photosynthesis_element(const PhotosynthesisElementOutputs& s, size_t e,
                                  backend::PhotosynthesisProcessResult& out) {
    out.temperature[e] = s.temperature;
    out.an[e] = s.an;
    out.gs[e] = s.gs;
    out.phi_f[e] = s.phi_f;
    out.apar[e] = s.apar;
    out.active_mask[e] = s.active;
    out.converged[e] = s.converged;
    out.temperature_sunlit[e] = s.temperature_sunlit;
    out.temperature_shaded[e] = s.temperature_shaded;
    out.sunlit_fraction[e] = s.sunlit_fraction;
    out.apar_sunlit[e] = s.apar_sunlit;
    out.apar_shaded[e] = s.apar_shaded;
    out.an_sunlit[e] = s.an_sunlit;
    out.an_shaded[e] = s.an_shaded;
}

backend::PhotosynthesisProcessResult run_static_photosynthesis(const backend::PhotosynthesisProcessRequestView& r) {
    backend::validate_photosynthesis_process_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    const long n = r.n_elements;
    backend::PhotosynthesisProcessResult out = sized_photosynthesis_result(static_cast<size_t>(n));
    // The empty braces zero each field that has no default of its own. The record borrows the
    // request's pointers instead of copying, so those buffers must stay alive until the loop ends.
    PhotosynthesisElementArrays in{};
    in.n_elements = r.n_elements;
    in.n_bands = r.n_bands;
    in.absorbed_top = r.absorbed_top.data;
    in.absorbed_bottom = r.absorbed_bottom.data;
    in.absorbed_direct = r.absorbed_direct.data;
    in.wavelengths = r.wavelengths.data;
    in.sunlit_fraction = r.sunlit_fraction.data;
    in.material_ids = r.material_ids.data;
    in.material_active = r.material_active.data;
    in.material_fluorescent = r.material_fluorescent.data;
    // The request's plain element temperature serves as the sunlit one; shaded leaves have an
    // array of their own.
    in.temperature_sunlit = r.element_temperature.data;
    in.temperature_shaded = r.element_temperature_shaded.data;
    // The six leaf parameter arrays hold one value per material, not per element, and were checked
    // against n_materials.
    in.vcmax25 = r.vcmax25.data;
    in.jmax25 = r.jmax25.data;
    in.rd25 = r.rd25.data;
    in.ball_berry_slope = r.ball_berry_slope.data;
    in.ball_berry_intercept = r.ball_berry_intercept.data;
    in.quantum_yield = r.quantum_yield.data;
    in.co2 = r.co2;
    in.relative_humidity = r.relative_humidity;
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
#pragma omp parallel for schedule(static) if (n >= kParallelElementThreshold)
    for (long e = 0; e < n; ++e)
        store_photosynthesis_element(photosynthesis_element(in, e), static_cast<size_t>(e), out);
    return out;
}

}  // namespace qaro::physiology
