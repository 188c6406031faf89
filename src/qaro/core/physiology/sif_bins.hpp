#pragma once
// The per-element and per-sample rules of the SIF processes, shared by the CPU
// loops and the CUDA kernels: an element's fluorescence yield, the grid cell
// and orientation bin of a source sample, and the mean of a field entry with
// the instance mean standing in for empty bins.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/sensor.hpp"

namespace qaro::physiology {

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
    int32_t c[3];
    for (int a = 0; a < 3; ++a) {
        const float lo = bounds_min[3 * i + a];
        c[a] = grid::world_to_cell(positions[3 * s + a] - lo, bounds_max[3 * i + a] - lo, grid_dims[3 * i + a]);
        if (c[a] < 0) return -1;
    }
    const int64_t nx = grid_dims[3 * i], ny = grid_dims[3 * i + 1], nz = grid_dims[3 * i + 2];
    const int64_t cell = (static_cast<int64_t>(c[2]) * ny + c[1]) * nx + c[0];
    return cell < nx * ny * nz ? cell : -1;
}

// Orientation bin (theta-major) of a normal taken in the upper hemisphere, or
// -1 for a zero or NaN normal.
QARO_HD int64_t sif_orientation_bin(float x, float y, float z, int32_t theta_bins, int32_t phi_bins) {
    const float len = std::sqrt(x * x + y * y + z * z);
    if (!(len > 0.0f)) return -1;
    x /= len, y /= len, z /= len;
    // Upper hemisphere; 0 - v keeps a zero component +0, so a downward normal
    // bins exactly like its opposite.
    if (z < 0.0f) x = 0.0f - x, y = 0.0f - y, z = -z;
    int64_t t = static_cast<int64_t>(std::acos(std::fmin(z, 1.0f)) / 1.5707964f * static_cast<float>(theta_bins));
    if (t >= theta_bins) t = theta_bins - 1;
    float phi = std::atan2(y, x);
    if (phi < 0.0f) phi += 6.2831855f;
    int64_t p = static_cast<int64_t>(phi / 6.2831855f * static_cast<float>(phi_bins));
    if (p >= phi_bins) p = phi_bins - 1;
    return t * phi_bins + p;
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
