/*
 * Runs one energy-balance request from dictionary to payload. The material tables are expanded
 * first, then a view is filled with pointers to the arrays and with the scalar settings, checked,
 * and handed to a callable that reaches the backend. The two public overloads differ only in
 * whether that callable also passes a scene. The arrays behind the view belong to the shared
 * function, so the view must not be used after it returns.
 */
#pragma once
// Codec of the energy-balance process: per-material tables expanded to the
// scene's primitives, a validated view, the backend member and the payload.
// Templates over the backend class, instantiated once per backend.
#include <pybind11/pybind11.h>

#include <vector>

#include "core/process_results.hpp"
#include "core/request_views.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

namespace detail {

// The per-material tables of an energy-balance request looked up per primitive.
struct EnergyBalanceElementArrays {
    // The vectors are indexed by primitive and share one length, the number of primitive material
    // ids.
    std::vector<uint8_t> active;
    std::vector<float> initial_temperature, emissivity, sidedness, sensible_derivative, latent_coefficient,
        ground_heat, sw_albedo;
};

// Throws a value error on empty or unequal tables and on an id outside them, so a returned struct
// is fully filled.
EnergyBalanceElementArrays expand_energy_balance_materials(const py::dict& request);

// Array outputs keep the lengths of the result's own vectors; no element count is passed in.
py::dict energy_balance_payload(const backend::EnergyBalanceProcessResult& r);

// `run` is called once, after validation, and must return the energy-balance result by the time it
// ends.
template <typename Run>
py::dict execute_energy_balance_process(const py::dict& request, Run&& run) {
    // These three locals own the memory the view points to. They must stay alive until `run`
    // returns, so don't replace them with temporaries inside the assignments below.
    const EnergyBalanceElementArrays elements = expand_energy_balance_materials(request);
    const auto absorbed_top = rank_one_array<float>(request, "absorbed_shortwave_top");
    const auto absorbed_bottom = rank_one_array<float>(request, "absorbed_shortwave_bottom");

    const auto span = [](const std::vector<float>& v) { return backend::FloatSpan{v.data(), v.size()}; };
    backend::EnergyBalanceProcessRequestView view;
    // The element count comes from the expanded ids, not from the shortwave arrays. Those carry
    // their own lengths in their spans and aren't compared with the count in this function.
    view.n_elements = narrow_count(static_cast<py::ssize_t>(elements.active.size()), "primitive_material_ids");
    view.active = {elements.active.data(), elements.active.size()};
    view.initial_temperature = span(elements.initial_temperature);
    view.emissivity = span(elements.emissivity);
    view.sidedness = span(elements.sidedness);
    view.sensible_derivative = span(elements.sensible_derivative);
    view.latent_coefficient = span(elements.latent_coefficient);
    view.ground_heat = span(elements.ground_heat);
    view.sw_albedo = span(elements.sw_albedo);
    view.absorbed_shortwave_top = span_of(absorbed_top);
    view.absorbed_shortwave_bottom = span_of(absorbed_bottom);
    view.precomputed_shortwave = read_bool(request, "precomputed_shortwave");
    view.air_temperature = read_float(request, "air_temperature");
    view.vapor_pressure = read_float(request, "vapor_pressure");
    view.sky_lw_radiance = read_float(request, "sky_lw_radiance");
    view.sw_direct = read_float(request, "sw_direct");
    view.sw_diffuse_radiance = read_float(request, "sw_diffuse_radiance");
    view.sun_dir_x = read_float(request, "sun_dir_x");
    view.sun_dir_y = read_float(request, "sun_dir_y");
    view.sun_dir_z = read_float(request, "sun_dir_z");
    view.n_samples = read_int(request, "n_samples");
    view.max_iterations = read_int(request, "max_iterations");
    view.convergence_tolerance = read_float(request, "convergence_tolerance");
    view.damping = read_float(request, "damping");
    view.newton_max_iterations = read_int(request, "newton_max_iterations");
    view.newton_tolerance = read_float(request, "newton_tolerance");
    // Must come after the last field is set and before `run`, as it sees only what the view holds
    // at this moment.
    backend::validate_energy_balance_process_request(view);

    return energy_balance_payload(run(view));
}

}  // namespace detail

// The lambda captures the backend by reference, which is enough because it is called before this
// function returns.
template <typename Backend>
py::dict execute_energy_balance_process_request(Backend& backend, const py::dict& request) {
    return detail::execute_energy_balance_process(
        request, [&](const auto& view) { return backend.execute_energy_balance_process(view); });
}

// Backends whose process member also takes the scene manager holding the elements.
template <typename Backend, typename Scene>
py::dict execute_energy_balance_process_request(Backend& backend, Scene& scene, const py::dict& request) {
    return detail::execute_energy_balance_process(
        request, [&](const auto& view) { return backend.execute_energy_balance_process(scene, view); });
}

}  // namespace qaro::module
