/*
 * Carries three physiology and photosynthesis requests through the same path: read arrays from the
 * dictionary, point a view at them, validate the view, call the backend, pack the result. The view
 * doesn't own the arrays, so each function keeps them in locals until the backend call ends. Where
 * there are many arrays, a key list and a list of span pointers are paired by position. The
 * dynamic process shares one body between backends with and without a scene argument, while the
 * other two call the backend directly.
 */
#pragma once
// Codec of the physiology solve and of the static and dynamic photosynthesis
// processes: request dictionary -> validated view -> backend member -> payload.
// Templates over the backend class, instantiated once per backend.
#include <pybind11/pybind11.h>

#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

// Solves one physiology request for the elements in the rows of apar. The energy-balance inputs
// and outputs take part only when the request turns on dynamic_energy_balance.
template <typename Backend>
py::dict solve_physiology_request(Backend& backend, const py::dict& request) {
    // Paired by index with static_spans below: entry 6 is vcmax25 in both lists. A key added,
    // removed or moved here needs the same change there, or values land in the wrong field without
    // an error from this code.
    static const char* const static_keys[] = {"temperature", "co2",    "relative_humidity", "vpd",
                                              "pressure",    "wind",   "vcmax25",           "jmax25",
                                              "rd25",        "ball_berry_slope", "ball_berry_intercept",
                                              "quantum_yield"};
    // Paired by index with dynamic_spans in the same way, and read only in dynamic mode.
    static const char* const dynamic_keys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                               "vapor_pressure",     "emissivity",        "sidedness",
                                               "leaf_width",         "stomata_sides"};
    const RequestArray<float> apar = read_array<float>(request, "apar");
    std::vector<RequestArray<float>> element_arrays;
    for (const char* key : static_keys) element_arrays.push_back(read_array<float>(request, key));
    // The rank is checked before shape(0) and shape(1) are used below, since both axes must exist.
    if (apar.ndim() != 2) throw py::value_error("apar must have shape [element, band]");
    // Index 0 relies on temperature staying the first entry of static_keys. It is the one static
    // array whose shape is compared with apar here; the others go through element_input_span and
    // the validation of the view.
    const RequestArray<float>& temperature = element_arrays[0];
    if (temperature.ndim() != 1 || temperature.shape(0) != apar.shape(0))
        throw py::value_error("temperature must have shape [element] matching apar");

    backend::PhysiologyRequestView view;
    // These two flags are fixed for this entry point and can't be changed by the request.
    view.solve_temperature = true;
    view.report_photosynthesis = true;
    // The rows of apar are elements and its columns are bands, so an apar of shape [100, 4] gives
    // 100 elements and 4 bands.
    view.n_elements = narrow_count(apar.shape(0), "apar rows");
    view.n_bands = narrow_count(apar.shape(1), "apar columns");
    view.apar = span_of(apar);
    // The loop below is bounded by the number of arrays read, not by this list. A key without a
    // matching pointer here would make it read past the end.
    backend::FloatSpan* const static_spans[] = {
        &view.temperature, &view.co2,     &view.relative_humidity, &view.vpd,
        &view.pressure,    &view.wind,    &view.vcmax25,           &view.jmax25,
        &view.rd25,        &view.ball_berry_slope, &view.ball_berry_intercept, &view.quantum_yield};
    for (size_t k = 0; k < element_arrays.size(); ++k) *static_spans[k] = element_input_span(element_arrays[k]);
    view.max_iterations = read_int(request, "max_iterations");
    view.tolerance = read_float(request, "tolerance");
    // A request without this key runs with the dynamic energy balance off, so callers that don't
    // use it may leave it out.
    view.dynamic_energy_balance =
        request.contains("dynamic_energy_balance") ? read_bool(request, "dynamic_energy_balance") : false;

    // Declared outside the block because the view's spans point into these arrays until
    // solve_physiology returns. Inside the block they would be destroyed at its closing brace and
    // the spans would dangle.
    std::vector<RequestArray<float>> dynamic_arrays;
    if (view.dynamic_energy_balance) {
        // The eight keys are looked up only here, so a static request needn't supply them.
        for (const char* key : dynamic_keys) dynamic_arrays.push_back(read_array<float>(request, key));
        backend::FloatSpan* const dynamic_spans[] = {&view.absorbed_shortwave, &view.absorbed_longwave,
                                                     &view.air_temperature,    &view.vapor_pressure,
                                                     &view.emissivity,         &view.sidedness,
                                                     &view.leaf_width,         &view.stomata_sides};
        for (size_t k = 0; k < dynamic_arrays.size(); ++k) *dynamic_spans[k] = element_input_span(dynamic_arrays[k]);
    }
    // Runs after the optional block so that the check sees the dynamic spans as well as the static
    // ones.
    backend::validate_physiology_request(view);

    const backend::PhysiologyResult result = backend.solve_physiology(view);
    // The element count is passed with each output vector, so the payload arrays are tied to the
    // rows of apar.
    const size_t n = static_cast<size_t>(view.n_elements);
    py::dict payload;
    payload["an"] = to_numpy_copy(result.an, n);
    payload["gs"] = to_numpy_copy(result.gs, n);
    payload["ci"] = to_numpy_copy(result.ci, n);
    payload["phi_f"] = to_numpy_copy(result.phi_f, n);
    payload["converged"] = to_numpy_copy(result.converged, n);
    // These four keys exist in the payload only in dynamic mode. Callers must not expect a
    // temperature from a static request, even though solve_temperature is set for both modes.
    if (view.dynamic_energy_balance) {
        payload["temperature"] = to_numpy_copy(result.temperature, n);
        payload["net_radiation"] = to_numpy_copy(result.net_radiation, n);
        payload["sensible_heat"] = to_numpy_copy(result.sensible_heat, n);
        payload["latent_heat"] = to_numpy_copy(result.latent_heat, n);
    }
    return wrap_with_execution(payload, result.identity);
}

// Runs the static process on absorbed spectra given per element and band. Materials are looked up
// by id, so the request carries both per-element and per-material arrays.
template <typename Backend>
py::dict execute_photosynthesis_process_static_request(Backend& backend, const py::dict& request) {
    // These locals hold the memory behind the spans set below and must outlive the backend call.
    // They are read in a fixed order, which decides the key reported first when several are bad.
    const auto absorbed_top = read_array<float>(request, "absorbed_top");
    const auto absorbed_bottom = read_array<float>(request, "absorbed_bottom");
    const auto absorbed_direct = read_array<float>(request, "absorbed_direct");
    const auto wavelengths = read_array<float>(request, "wavelengths");
    const auto sunlit_fraction = read_array<float>(request, "sunlit_fraction");
    const auto material_ids = read_array<int32_t>(request, "material_ids");
    const auto material_active = read_array<uint8_t>(request, "material_active");
    const auto material_fluorescent = read_array<uint8_t>(request, "material_fluorescent");
    const auto temperature_sunlit = read_array<float>(request, "temperature_sunlit");
    const auto temperature_shaded = read_array<float>(request, "temperature_shaded");
    const auto vcmax25 = read_array<float>(request, "vcmax25");
    const auto jmax25 = read_array<float>(request, "jmax25");
    const auto rd25 = read_array<float>(request, "rd25");
    const auto ball_berry_slope = read_array<float>(request, "ball_berry_slope");
    const auto ball_berry_intercept = read_array<float>(request, "ball_berry_intercept");
    const auto quantum_yield = read_array<float>(request, "quantum_yield");
    // The rank of the argument is tested before its axes are read. The rank of absorbed_top itself
    // isn't tested here, so the condition below must check it first and rely on short-circuiting.
    const auto same_shape = [&](const RequestArray<float>& a) {
        return a.ndim() == 2 && a.shape(0) == absorbed_top.shape(0) && a.shape(1) == absorbed_top.shape(1);
    };
    if (absorbed_top.ndim() != 2 || !same_shape(absorbed_bottom) || !same_shape(absorbed_direct))
        throw py::value_error("absorbed spectra must share shape [element, band]");

    backend::PhotosynthesisProcessRequestView view;
    // Both counts come from absorbed_top, which the check above has made equal for the three
    // spectra. A shape of [50, 8] gives 50 elements and 8 bands.
    view.n_elements = narrow_count(absorbed_top.shape(0), "absorbed_top rows");
    view.n_bands = narrow_count(absorbed_top.shape(1), "absorbed_top columns");
    // The length of material_active defines the number of materials. The other material arrays
    // aren't compared with it in this function; their spans carry their own lengths into the
    // validation.
    view.n_materials = narrow_count(material_active.size(), "material_active");
    view.absorbed_top = span_of(absorbed_top);
    view.absorbed_bottom = span_of(absorbed_bottom);
    view.absorbed_direct = span_of(absorbed_direct);
    view.wavelengths = span_of(wavelengths);
    view.sunlit_fraction = span_of(sunlit_fraction);
    view.material_ids = span_of(material_ids);
    view.material_active = span_of(material_active);
    view.material_fluorescent = span_of(material_fluorescent);
    // The sunlit temperature goes into the field without a suffix, and only the shaded one has a
    // suffix. Swapping these two lines would still compile and would exchange the two leaf
    // classes.
    view.element_temperature = span_of(temperature_sunlit);
    view.element_temperature_shaded = span_of(temperature_shaded);
    view.vcmax25 = span_of(vcmax25);
    view.jmax25 = span_of(jmax25);
    view.rd25 = span_of(rd25);
    view.ball_berry_slope = span_of(ball_berry_slope);
    view.ball_berry_intercept = span_of(ball_berry_intercept);
    view.quantum_yield = span_of(quantum_yield);
    // Here co2 and relative_humidity are single values for the whole request, whereas
    // solve_physiology_request reads them as arrays.
    view.co2 = read_float(request, "co2");
    view.relative_humidity = read_float(request, "relative_humidity");
    view.max_iterations = read_int(request, "max_iterations");
    view.tolerance = read_float(request, "tolerance");
    backend::validate_photosynthesis_process_request(view);

    const backend::PhotosynthesisProcessResult r = backend.execute_photosynthesis_process_static(view);
    // The same count is given for each output, so the float arrays and the two masks line up by
    // element.
    const size_t n = static_cast<size_t>(view.n_elements);
    py::dict payload;
    payload["temperature"] = to_numpy_copy(r.temperature, n);
    payload["an"] = to_numpy_copy(r.an, n);
    payload["gs"] = to_numpy_copy(r.gs, n);
    payload["phi_f"] = to_numpy_copy(r.phi_f, n);
    payload["apar"] = to_numpy_copy(r.apar, n);
    payload["temperature_sunlit"] = to_numpy_copy(r.temperature_sunlit, n);
    payload["temperature_shaded"] = to_numpy_copy(r.temperature_shaded, n);
    payload["sunlit_fraction"] = to_numpy_copy(r.sunlit_fraction, n);
    payload["apar_sunlit"] = to_numpy_copy(r.apar_sunlit, n);
    payload["apar_shaded"] = to_numpy_copy(r.apar_shaded, n);
    payload["an_sunlit"] = to_numpy_copy(r.an_sunlit, n);
    payload["an_shaded"] = to_numpy_copy(r.an_shaded, n);
    payload["active_mask"] = to_numpy_copy(r.active_mask, n);
    payload["converged"] = to_numpy_copy(r.converged, n);
    return wrap_with_execution(payload, r.identity);
}

namespace detail {

// Reads the dynamic photosynthesis request, calls `run(view)` and packs its result.
template <typename Run>
py::dict execute_photosynthesis_process_dynamic(const py::dict& request, Run&& run) {
    // Matched by position with `spans` below, 18 entries each; for example, index 9 is rd25 in
    // both. Change the two lists together.
    static const char* const float_keys[] = {
        "apar",           "absorbed_shortwave", "initial_temperature", "emissivity",       "sidedness",
        "leaf_width",     "stomata_sides",      "vcmax25",             "jmax25",           "rd25",
        "ball_berry_slope", "ball_berry_intercept", "quantum_yield",   "sunlit_fraction",  "apar_sunlit",
        "apar_shaded",    "shortwave_sunlit",   "shortwave_shaded"};
    // These arrays are read through rank_one_array, so this function has no shape checks of its
    // own before it fills the view.
    const auto active = rank_one_array<uint8_t>(request, "active");
    const auto fluorescent = rank_one_array<uint8_t>(request, "fluorescent");
    std::vector<RequestArray<float>> arrays;
    for (const char* key : float_keys) arrays.push_back(rank_one_array<float>(request, key));

    backend::DynamicPhotosynthesisProcessRequestView view;
    // The length of `active` is the element count. The 18 float arrays keep their own lengths in
    // their spans for the validation to see.
    view.n_elements = narrow_count(active.size(), "active");
    view.active = span_of(active);
    view.fluorescent = span_of(fluorescent);
    // The entries are addresses of fields in `view`, so the loop below writes straight into the
    // view. It runs over the arrays read, so a missing pointer here would be read out of bounds.
    backend::FloatSpan* const spans[] = {
        &view.apar,          &view.absorbed_shortwave, &view.initial_temperature, &view.emissivity,
        &view.sidedness,     &view.leaf_width,         &view.stomata_sides,       &view.vcmax25,
        &view.jmax25,        &view.rd25,               &view.ball_berry_slope,    &view.ball_berry_intercept,
        &view.quantum_yield, &view.sunlit_fraction,    &view.apar_sunlit,         &view.apar_shaded,
        &view.shortwave_sunlit, &view.shortwave_shaded};
    for (size_t k = 0; k < arrays.size(); ++k) *spans[k] = span_of(arrays[k]);
    // Read without a test for the key, unlike dynamic_energy_balance in the physiology solve,
    // which has a default.
    view.conditional = read_bool(request, "conditional");
    view.co2 = read_float(request, "co2");
    view.relative_humidity = read_float(request, "relative_humidity");
    view.air_temperature = read_float(request, "air_temperature");
    view.vapor_pressure = read_float(request, "vapor_pressure");
    view.pressure = read_float(request, "pressure");
    view.wind = read_float(request, "wind");
    view.sky_lw_radiance = read_float(request, "sky_lw_radiance");
    view.n_samples = read_int(request, "n_samples");
    view.max_iterations = read_int(request, "max_iterations");
    view.convergence_tolerance = read_float(request, "convergence_tolerance");
    view.damping = read_float(request, "damping");
    view.physiology_max_iterations = read_int(request, "physiology_max_iterations");
    view.physiology_tolerance = read_float(request, "physiology_tolerance");
    // The last step before `run`; a field set after this line would reach the backend unchecked.
    backend::validate_dynamic_photosynthesis_process_request(view);

    const backend::DynamicPhotosynthesisProcessResult r = run(view);
    py::dict payload;
    // The table stores pointers to vectors inside `r`, so `r` must be a named local that lives
    // until packing ends. Output lengths come from the vectors and not from n_elements.
    const std::pair<const char*, const std::vector<float>*> float_outputs[] = {
        {"temperature", &r.temperature},
        {"an", &r.an},
        {"gs", &r.gs},
        {"ci", &r.ci},
        {"phi_f", &r.phi_f},
        {"apar", &r.apar},
        {"temperature_sunlit", &r.temperature_sunlit},
        {"temperature_shaded", &r.temperature_shaded},
        {"sunlit_fraction", &r.sunlit_fraction},
        {"apar_sunlit", &r.apar_sunlit},
        {"apar_shaded", &r.apar_shaded},
        {"an_sunlit", &r.an_sunlit},
        {"an_shaded", &r.an_shaded},
        {"absorbed_longwave_top", &r.absorbed_longwave_top},
        {"absorbed_longwave_bottom", &r.absorbed_longwave_bottom},
        {"absorbed_longwave", &r.absorbed_longwave},
        {"emitted_longwave", &r.emitted_longwave},
        {"net_radiation", &r.net_radiation},
        {"sensible_heat", &r.sensible_heat},
        {"latent_heat", &r.latent_heat},
    };
    for (const auto& [key, values] : float_outputs) payload[key] = to_numpy_copy(*values);
    // Takes the whole result and adds to the same payload, so it must run before the payload is
    // wrapped.
    pack_coupling_summary(payload, r);
    return wrap_with_execution(payload, r.identity);
}

}  // namespace detail

// This overload is for backends whose member takes the view alone; the one below is picked by its
// extra scene argument.
template <typename Backend>
py::dict execute_photosynthesis_process_dynamic_request(Backend& backend, const py::dict& request) {
    return detail::execute_photosynthesis_process_dynamic(
        request, [&](const auto& view) { return backend.execute_photosynthesis_process_dynamic(view); });
}

// Backends whose process member also takes the scene manager holding the elements.
template <typename Backend, typename Scene>
py::dict execute_photosynthesis_process_dynamic_request(Backend& backend, Scene& scene, const py::dict& request) {
    return detail::execute_photosynthesis_process_dynamic(
        request, [&](const auto& view) { return backend.execute_photosynthesis_process_dynamic(scene, view); });
}

}  // namespace qaro::module
