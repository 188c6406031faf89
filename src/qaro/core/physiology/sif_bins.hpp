#pragma once
// The per-element and per-sample rules of the SIF processes, shared by the CPU
// loops and the CUDA kernels: an element's fluorescence yield, the grid cell
// and orientation bin of a source sample, and the mean of a field entry with
// the instance mean standing in for empty bins.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/sensor.hpp"
#include "core/shared/shared_language.h"

namespace qaro::physiology {

// The binning rules themselves are shared with the GLSL assembly shader.
using grid::world_to_cell;
#include "core/shared/sif_binning_formulas.h"

// The element's own yield when given, else its material's, else 0 (no
// material).
QARO_HD float sif_element_yield(bool has_element_yield, const float* element_phi_f, const int32_t* material_ids,
                                const float* material_phi_f, int64_t e) {
    if (has_element_yield) return element_phi_f[e];
    const int32_t k = material_ids[e];
    return k >= 0 ? material_phi_f[k] : 0.0f;
}

// Copies the selected bands of one element's absorbed spectra ([element, band]
// to [element, selected]).
QARO_HD void select_sif_bands(const float* top, const float* bottom, const int32_t* selected, int64_t n_bands,
                              int64_t n_selected, float* top_out, float* bottom_out, int64_t e) {
    for (int64_t j = 0; j < n_selected; ++j) {
        const int64_t b = selected[j];
        top_out[e * n_selected + j] = top[e * n_bands + b];
        bottom_out[e * n_selected + j] = bottom[e * n_bands + b];
    }
}

// Cell of sample s in the grid over instance i's box, or -1 when it lies
// outside (positions, bounds and dims are [item, 3]).
QARO_HD int64_t sif_sample_cell(const float* positions, const float* bounds_min, const float* bounds_max,
                                const int32_t* grid_dims, int64_t s, int64_t i) {
    const float* p = positions + 3 * s;
    const float* lo = bounds_min + 3 * i;
    const float* hi = bounds_max + 3 * i;
    const int32_t* dims = grid_dims + 3 * i;
    return sif_cell_of_point(p[0], p[1], p[2], lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], dims[0], dims[1], dims[2]);
}

// Mean of a bin's samples; an empty bin takes the instance mean, an empty
// instance 0.
template <typename T>
QARO_HD float sif_bin_mean(T sum, uint32_t count, T instance_total, uint32_t instance_count) {
    if (count > 0) return static_cast<float>(sum / static_cast<T>(count));
    return instance_count > 0 ? static_cast<float>(instance_total / static_cast<T>(instance_count)) : 0.0f;
}

// Empty joint bin: the cell's and the orientation's means combined about the
// instance mean, never negative.
QARO_HD float sif_joint_fallback(float spatial_mean, float orientation_mean, float instance_mean) {
    return std::fmax(spatial_mean + orientation_mean - instance_mean, 0.0f);
}

// The record every SIF assembly kernel receives by value.
struct SifAssemblyArrays {
    int32_t n_instances;
    int32_t n_samples;
    int32_t n_bands;
    int32_t cell_stride;
    int32_t theta_bins;
    int32_t phi_bins;
    int32_t orientations;  // theta_bins x phi_bins
    int32_t unused;
    const float* positions;
    const float* normals;
    const int32_t* instance_ids;
    const int32_t* grid_dims;
    const float* source;         // [band, sample]
    const float* direct_source;  // [band, sample]
    const float* bounds_min;
    const float* bounds_max;
};
static_assert(sizeof(SifAssemblyArrays) == 96, "SIF assembly record layout");
static_assert(offsetof(SifAssemblyArrays, orientations) == 24, "SIF assembly record layout");
static_assert(offsetof(SifAssemblyArrays, positions) == 32, "SIF assembly record layout");
static_assert(offsetof(SifAssemblyArrays, bounds_max) == 88, "SIF assembly record layout");

}  // namespace qaro::physiology
