// SIF source assembly: per-instance spatial, orientation and joint source fields
// (means of the samples in each bin) with their sample counts.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/checks.hpp"
#include "core/physiology/element_processes.hpp"
#include "core/physiology/sif_bins.hpp"

namespace qaro::physiology {
namespace {

// Sorts each instance's source samples into grid cells and orientation bins and turns the sums
// into mean fields. assemble_sif_source_fields validates the request, sizes the zeroed outputs and
// groups the sample indices by instance; assemble_instance then works through one instance's list.
// Sums are kept in double and narrowed to float only as means. The spatial and orientation fields
// have to be complete before the joint field, whose empty bins are estimated from them.
struct SifFieldLayout {
    size_t cells = 0;         // cell stride C
    size_t orientations = 0;  // theta_bins x phi_bins
    size_t bands = 0;
    int32_t theta_bins = 0;
    int32_t phi_bins = 0;
};

// Writes only the slices of out that belong to instance i, so instances can run in parallel
// without atomics.
void assemble_instance(const backend::SifSourceAssemblyRequestView& r, const std::vector<size_t>& samples, size_t i,
                       const SifFieldLayout& L, backend::SifSourceAssemblyResult& out) {
    const size_t C = L.cells, O = L.orientations, B = L.bands, S = static_cast<size_t>(r.n_samples);
    std::vector<double> spatial(C * B, 0.0), orientation(O * B, 0.0), joint(C * O * B, 0.0),
        direct_joint(C * O * B, 0.0), total(B, 0.0), direct_total(B, 0.0);
    uint32_t accepted = 0;
    uint32_t* spatial_counts = out.spatial_counts.data() + i * C;
    uint32_t* orientation_counts = out.orientation_counts.data() + i * O;
    uint32_t* joint_counts = out.joint_counts.data() + i * C * O;
    for (size_t s : samples) {
        const long c = sif_sample_cell(r.positions.data, r.bounds_min.data, r.bounds_max.data, r.grid_dims.data,
                                       static_cast<int64_t>(s), static_cast<int64_t>(i));
        const long o =
            sif_orientation_bin(r.normals[3 * s], r.normals[3 * s + 1], r.normals[3 * s + 2], L.theta_bins, L.phi_bins);
        // A rejected sample leaves all counts and sums untouched, so the instance mean covers
        // accepted samples only.
        if (c < 0 || o < 0) continue;
        ++accepted;
        ++spatial_counts[c];
        ++orientation_counts[o];
        // With O = 8, cell 2 and bin 3 share joint slot 2 * 8 + 3 = 19; with B = 4, band 1 of that
        // slot lies at 19 * 4 + 1 = 77.
        ++joint_counts[c * O + o];
        for (size_t b = 0; b < B; ++b) {
            // Sources are stored band by band, so the stride S is the sample count of the whole
            // request, not of this instance.
            const double v = r.source_band_major[b * S + s];
            const double w = r.direct_source_band_major[b * S + s];
            spatial[c * B + b] += v;
            orientation[o * B + b] += v;
            joint[(c * O + o) * B + b] += v;
            total[b] += v;
            direct_joint[(c * O + o) * B + b] += w;
            direct_total[b] += w;
        }
    }
    std::vector<float> mean(B, 0.0f), direct_mean(B, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        // The zero bin count forces the fallback branch, which gives total / accepted, or 0 when
        // no sample was accepted.
        mean[b] = sif_bin_mean(0.0, 0, total[b], accepted);
        direct_mean[b] = sif_bin_mean(0.0, 0, direct_total[b], accepted);
    }
    float* spatial_field = out.spatial_field.data() + i * C * B;
    float* orientation_field = out.orientation_field.data() + i * O * B;
    float* joint_field = out.joint_field.data() + i * C * O * B;
    float* direct_joint_field = out.direct_joint_field.data() + i * C * O * B;
    for (size_t c = 0; c < C; ++c)
        for (size_t b = 0; b < B; ++b)
            spatial_field[c * B + b] = sif_bin_mean(spatial[c * B + b], spatial_counts[c], total[b], accepted);
    for (size_t o = 0; o < O; ++o)
        for (size_t b = 0; b < B; ++b)
            orientation_field[o * B + b] =
                sif_bin_mean(orientation[o * B + b], orientation_counts[o], total[b], accepted);
    for (size_t c = 0; c < C; ++c) {
        for (size_t o = 0; o < O; ++o) {
            const uint32_t count = joint_counts[c * O + o];
            for (size_t b = 0; b < B; ++b) {
                const size_t k = (c * O + o) * B + b;
                if (count > 0) {
                    joint_field[k] = static_cast<float>(joint[k] / count);
                    direct_joint_field[k] = static_cast<float>(direct_joint[k] / count);
                } else if (accepted > 0) {
                    // Means of 3 for the cell, 2 for the orientation and 4 for the instance give 3
                    // + 2 - 4 = 1; a cell mean of 1 would give -1, which is raised to 0.
                    joint_field[k] =
                        sif_joint_fallback(spatial_field[c * B + b], orientation_field[o * B + b], mean[b]);
                    // Direct sums are not kept per cell or per orientation, so an empty bin takes
                    // the instance's direct mean.
                    direct_joint_field[k] = direct_mean[b];
                }
            }
        }
    }
}

}  // namespace

backend::SifSourceAssemblyResult assemble_sif_source_fields(const backend::SifSourceAssemblyRequestView& r) {
    backend::validate_sif_source_assembly_request(r);
    if (r.n_instances < 1) throw std::invalid_argument("n_instances must be positive");
    if (r.cell_stride < 1) throw std::invalid_argument("SIF cell_stride must be positive");
    if (r.theta_bins < 1 || r.phi_bins < 1) throw std::invalid_argument("SIF orientation dimensions must be positive");
    if (r.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    SifFieldLayout L;
    L.cells = static_cast<size_t>(r.cell_stride);
    L.theta_bins = r.theta_bins;
    L.phi_bins = r.phi_bins;
    L.orientations = static_cast<size_t>(r.theta_bins) * static_cast<size_t>(r.phi_bins);
    L.bands = static_cast<size_t>(r.n_bands);
    const size_t instances = static_cast<size_t>(r.n_instances);
    // The joint field has every dimension as a factor and each is at least 1, so this one checked
    // product also bounds the smaller sizes below.
    const size_t joint = backend::checked_element_count({instances, L.cells, L.orientations, L.bands}, "SIF joint field");

    backend::SifSourceAssemblyResult out;
    out.spatial_field.assign(instances * L.cells * L.bands, 0.0f);
    out.orientation_field.assign(instances * L.orientations * L.bands, 0.0f);
    // The zeros are also results: an instance with no accepted sample never writes its joint
    // entries.
    out.joint_field.assign(joint, 0.0f);
    out.direct_joint_field.assign(joint, 0.0f);
    out.spatial_counts.assign(instances * L.cells, 0u);
    out.orientation_counts.assign(instances * L.orientations, 0u);
    out.joint_counts.assign(instances * L.cells * L.orientations, 0u);

    // One serial pass keeps the samples of an instance in request order, so its sums add up in the
    // same order whatever the thread count.
    std::vector<std::vector<size_t>> samples_of(instances);
    for (size_t s = 0; s < static_cast<size_t>(r.n_samples); ++s)
        samples_of[static_cast<size_t>(r.instance_ids[s])].push_back(s);

    const long n_instances = r.n_instances;
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n_instances; ++i)
        assemble_instance(r, samples_of[static_cast<size_t>(i)], static_cast<size_t>(i), L, out);
    return out;
}

}  // namespace qaro::physiology
