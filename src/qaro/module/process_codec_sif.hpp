/*
 * Handles two separate SIF requests, one that finalises absorbed spectra for selected bands and
 * one that assembles source fields from samples. Each reads its arrays, checks their shapes, fills
 * a view with pointers and counts, validates it and calls the backend once. Shapes are checked
 * here because a view holds only flat spans and counts, so a transposed array of the same size
 * would otherwise look the same. The arrays stay in locals until the backend returns.
 */
#pragma once
// Codec of SIF finalisation and SIF source assembly. Templates over the backend
// class, instantiated once per backend.
#include <pybind11/pybind11.h>

#include "core/request_views.hpp"
#include "core/result_records.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"

namespace qaro::module {

namespace detail {

// The shape checks of the source-assembly arrays, in their fixed order.
void check_sif_source_shapes(const RequestArray<float>& positions, const RequestArray<float>& normals,
                             const RequestArray<int32_t>& instance_ids, const RequestArray<int32_t>& grid_dims,
                             const RequestArray<float>& source, const RequestArray<float>& direct_source,
                             const RequestArray<float>& bounds_min, const RequestArray<float>& bounds_max);

// Expects the complete assembly result and wraps the payload with its execution identity.
py::dict sif_source_payload(const backend::SifSourceAssemblyResult& r);

}  // namespace detail

// Finalises SIF for a chosen subset of bands. The input spectra cover the full band axis, while
// the returned spectra cover only the selected bands.
template <typename Backend>
py::dict finalize_sif_process_request(Backend& backend, const py::dict& request) {
    const auto absorbed_top = read_array<float>(request, "absorbed_top");
    const auto absorbed_bottom = read_array<float>(request, "absorbed_bottom");
    const auto material_ids = read_array<int32_t>(request, "material_ids");
    const auto material_phi_f = read_array<float>(request, "material_phi_f");
    const auto selected = read_array<int32_t>(request, "selected_band_indices");
    // The ranks are tested before the axes, so the shape comparisons run only on arrays with two
    // axes.
    if (absorbed_top.ndim() != 2 || absorbed_bottom.ndim() != 2 || absorbed_bottom.shape(0) != absorbed_top.shape(0) ||
        absorbed_bottom.shape(1) != absorbed_top.shape(1))
        throw py::value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    if (material_ids.ndim() != 1 || material_ids.shape(0) != absorbed_top.shape(0))
        throw py::value_error("material_ids must have shape [element]");
    if (material_phi_f.ndim() != 1 || selected.ndim() != 1)
        throw py::value_error("material_phi_f and selected_band_indices must be rank one");

    backend::SifProcessRequestView view;
    view.n_elements = narrow_count(absorbed_top.shape(0), "absorbed_top rows");
    view.n_bands = narrow_count(absorbed_top.shape(1), "absorbed_top columns");
    view.n_selected_bands = narrow_count(selected.shape(0), "selected_band_indices");
    // The number of materials is the length of material_phi_f; the request has no separate count
    // that could disagree with it.
    view.n_materials = narrow_count(material_phi_f.shape(0), "material_phi_f");
    view.absorbed_top = span_of(absorbed_top);
    view.absorbed_bottom = span_of(absorbed_bottom);
    view.material_ids = span_of(material_ids);
    view.material_phi_f = span_of(material_phi_f);
    view.selected_band_indices = span_of(selected);
    // Declared outside the block because the view may point into it until finalize_sif_process
    // returns.
    RequestArray<float> element_phi_f;
    // A missing key and an explicit None mean the same: the view's element_phi_f span keeps its
    // default. Only the rank is checked here, and the length is carried by the span.
    if (request.contains("element_phi_f") && !py::object(request["element_phi_f"]).is_none()) {
        element_phi_f = read_array<float>(request, "element_phi_f");
        if (element_phi_f.ndim() != 1) throw py::value_error("element_phi_f must have shape [element]");
        view.element_phi_f = span_of(element_phi_f);
    }
    backend::validate_sif_process_request(view);

    const backend::SifProcessResult r = backend.finalize_sif_process(view);
    // m counts selected bands, not input bands. With 10 elements, 200 bands and 3 selected
    // indices, the two absorbed matrices are returned as [10, 3].
    const size_t n = static_cast<size_t>(view.n_elements), m = static_cast<size_t>(view.n_selected_bands);
    py::dict payload;
    payload["phi_f"] = to_numpy_copy(r.phi_f, n);
    payload["absorbed_top"] = to_numpy_matrix(r.absorbed_top, n, m);
    payload["absorbed_bottom"] = to_numpy_matrix(r.absorbed_bottom, n, m);
    return wrap_with_execution(payload, r.identity);
}

// Assembles source fields from samples that each belong to an instance. Arrays are sized by
// sample, by instance or by band and sample, and the three counts below are taken from them.
template <typename Backend>
py::dict assemble_sif_source_request(Backend& backend, const py::dict& request) {
    const auto positions = read_array<float>(request, "positions");
    const auto normals = read_array<float>(request, "normals");
    const auto instance_ids = read_array<int32_t>(request, "instance_ids");
    const auto grid_dims = read_array<int32_t>(request, "grid_dims");
    const auto source = read_array<float>(request, "source");
    const auto direct_source = read_array<float>(request, "direct_source");
    const auto bounds_min = read_array<float>(request, "bounds_min");
    const auto bounds_max = read_array<float>(request, "bounds_max");
    // Must come before the counts are read, since shape(0) of grid_dims, positions and source is
    // trusted from here on.
    detail::check_sif_source_shapes(positions, normals, instance_ids, grid_dims, source, direct_source, bounds_min,
                                    bounds_max);

    backend::SifSourceAssemblyRequestView view;
    view.n_instances = narrow_count(grid_dims.shape(0), "grid_dims rows");
    view.n_samples = narrow_count(positions.shape(0), "positions rows");
    // Source is laid out band first, so its row count is the number of bands: a shape of [4, 500]
    // means 4 bands and 500 samples. This is the reverse of the [element, band] spectra in the
    // finalisation above.
    view.n_bands = narrow_count(source.shape(0), "source rows");
    view.cell_stride = read_int(request, "cell_stride");
    view.theta_bins = read_int(request, "theta_bins");
    view.phi_bins = read_int(request, "phi_bins");
    view.positions = span_of(positions);
    view.normals = span_of(normals);
    view.instance_ids = span_of(instance_ids);
    view.grid_dims = span_of(grid_dims);
    // The band-major field names record this layout; passing a [sample, band] array flat would mix
    // bands and samples.
    view.source_band_major = span_of(source);
    view.direct_source_band_major = span_of(direct_source);
    view.bounds_min = span_of(bounds_min);
    view.bounds_max = span_of(bounds_max);
    // Sees the strides and bin counts together with the spans, so it follows the last assignment
    // and precedes the backend call.
    backend::validate_sif_source_assembly_request(view);
    return detail::sif_source_payload(backend.assemble_sif_source(view));
}

}  // namespace qaro::module
