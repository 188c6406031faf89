#pragma once
// The per-thread steps of the GPU SIF source assembly: one sample accumulated
// into the instance's fields, then every field entry turned into a mean. Sums
// are single precision and added through QARO_ADD_SHARED (an atomic on the
// device, a plain addition in a serial host run of the same steps).
#include <cstdint>

#include "core/physiology/sif_bins.hpp"

// The device pass of nvcc defines __CUDA_ARCH__; its host pass and g++ add
// plainly.
#if defined(__CUDA_ARCH__)
#define QARO_ADD_SHARED(target, value) atomicAdd(&(target), (value))
#else
#define QARO_ADD_SHARED(target, value) ((target) += (value))
#endif

namespace qaro::physiology {

struct SifAssemblyOutputs {
    float* spatial;                // [instance, cell, band]
    float* orientation;            // [instance, bin, band]
    float* joint;                  // [instance, cell, bin, band]
    float* direct_joint;           // [instance, cell, bin, band]
    float* instance_total;         // [instance, band]
    float* instance_direct_total;  // [instance, band]
    uint32_t* spatial_counts;      // [instance, cell]
    uint32_t* orientation_counts;  // [instance, bin]
    uint32_t* joint_counts;        // [instance, cell, bin]
    uint32_t* instance_counts;     // [instance]
};

// Sample k; dropped when its cell or bin is invalid or beyond the cell stride.
QARO_HD void accumulate_sif_sample(const SifAssemblyArrays& r, const SifAssemblyOutputs& out, int64_t k) {
    const int64_t i = r.instance_ids[k];
    const int64_t c = sif_sample_cell(r.positions, r.bounds_min, r.bounds_max, r.grid_dims, k, i);
    const int64_t o =
        sif_orientation_bin(r.normals[3 * k], r.normals[3 * k + 1], r.normals[3 * k + 2], r.theta_bins, r.phi_bins);
    if (c < 0 || o < 0 || c >= r.cell_stride) return;
    const int64_t S = r.cell_stride, O = r.orientations, B = r.n_bands, N = r.n_samples;
    QARO_ADD_SHARED(out.spatial_counts[i * S + c], 1u);
    QARO_ADD_SHARED(out.orientation_counts[i * O + o], 1u);
    QARO_ADD_SHARED(out.joint_counts[(i * S + c) * O + o], 1u);
    QARO_ADD_SHARED(out.instance_counts[i], 1u);
    for (int64_t b = 0; b < B; ++b) {
        const float s = r.source[b * N + k];
        const float t = r.direct_source[b * N + k];
        QARO_ADD_SHARED(out.spatial[(i * S + c) * B + b], s);
        QARO_ADD_SHARED(out.orientation[(i * O + o) * B + b], s);
        QARO_ADD_SHARED(out.joint[((i * S + c) * O + o) * B + b], s);
        QARO_ADD_SHARED(out.direct_joint[((i * S + c) * O + o) * B + b], t);
        QARO_ADD_SHARED(out.instance_total[i * B + b], s);
        QARO_ADD_SHARED(out.instance_direct_total[i * B + b], t);
    }
}

// Entry `index` of [instance, cell, band].
QARO_HD void finalize_sif_spatial_entry(const SifAssemblyArrays& r, const SifAssemblyOutputs& out, int64_t index) {
    const int64_t B = r.n_bands, S = r.cell_stride;
    const int64_t b = index % B, ic = index / B, i = ic / S;
    out.spatial[index] =
        sif_bin_mean(out.spatial[index], out.spatial_counts[ic], out.instance_total[i * B + b], out.instance_counts[i]);
}

// Entry `index` of [instance, bin, band].
QARO_HD void finalize_sif_orientation_entry(const SifAssemblyArrays& r, const SifAssemblyOutputs& out, int64_t index) {
    const int64_t B = r.n_bands, O = r.orientations;
    const int64_t b = index % B, io = index / B, i = io / O;
    out.orientation[index] = sif_bin_mean(out.orientation[index], out.orientation_counts[io],
                                          out.instance_total[i * B + b], out.instance_counts[i]);
}

// Entry `index` of [instance, cell, bin, band], after the spatial and
// orientation entries.
QARO_HD void finalize_sif_joint_entry(const SifAssemblyArrays& r, const SifAssemblyOutputs& out, int64_t index) {
    const int64_t B = r.n_bands, O = r.orientations, S = r.cell_stride;
    const int64_t b = index % B, ico = index / B, o = ico % O, ic = ico / O, i = ic / S;
    const uint32_t n = out.joint_counts[ico], m = out.instance_counts[i];
    if (n != 0) {
        out.joint[index] = out.joint[index] / static_cast<float>(n);
        out.direct_joint[index] = out.direct_joint[index] / static_cast<float>(n);
        return;
    }
    const float mean = sif_bin_mean(0.0f, 0u, out.instance_total[i * B + b], m);
    out.joint[index] =
        m != 0 ? sif_joint_fallback(out.spatial[ic * B + b], out.orientation[(i * O + o) * B + b], mean) : 0.0f;
    out.direct_joint[index] = sif_bin_mean(0.0f, 0u, out.instance_direct_total[i * B + b], m);
}

}  // namespace qaro::physiology
