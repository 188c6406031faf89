/*
 * Collects samples one at a time and packs them into the flat arrays that a source-assembly
 * request points at. Callers run add() for each sample and then view(), which reorders the sources
 * by band and returns pointers into this object. The case must therefore outlive the view, and a
 * later add() or view() may invalidate it.
 */
#pragma once
// A small SIF source-assembly request: two instances with their own grids,
// samples added one at a time, sources per band.
#include <cstdint>
#include <vector>

#include "core/request_views.hpp"

namespace qaro::test {

using qaro::backend::SifSourceAssemblyRequestView;

struct AssemblyCase {
    int instances = 2, bands = 2, stride = 10, theta = 2, phi = 3;
    // Three values per instance: instance 0 has 8 unit cells, instance 1 has 6 starting at x = 10,
    // and the stride of 10 exceeds both counts.
    std::vector<int32_t> grid = {2, 2, 2, 3, 1, 2};
    std::vector<float> lo = {0, 0, 0, 10, 0, 0}, hi = {2, 2, 2, 13, 1, 2};
    std::vector<float> positions, normals, source, direct;
    std::vector<int32_t> ids;

    // Stores two sources per sample, so bands must stay 2 for the indexing in view().
    void add(int instance, float x, float y, float z, float nx, float ny, float nz, float s0, float s1) {
        positions.insert(positions.end(), {x, y, z});
        normals.insert(normals.end(), {nx, ny, nz});
        ids.push_back(instance);
        source.push_back(s0);
        source.push_back(s1);
    }

    // Band-major copies of the per-sample sources; the direct part is a third of
    // the source.
    SifSourceAssemblyRequestView view() {
        const size_t n = ids.size();
        band_major.assign(bands * n, 0.0f);
        direct.assign(bands * n, 0.0f);
        for (size_t s = 0; s < n; ++s)
            for (int b = 0; b < bands; ++b) {
                // With 3 samples, band 1 of sample 0 moves from source[1] to band_major[3].
                band_major[b * n + s] = source[s * bands + b];
                direct[b * n + s] = source[s * bands + b] / 3.0f;
            }
        SifSourceAssemblyRequestView v;
        v.n_instances = instances;
        v.n_samples = static_cast<int32_t>(n);
        v.n_bands = bands;
        v.cell_stride = stride;
        v.theta_bins = theta;
        v.phi_bins = phi;
        v.positions = {positions.data(), positions.size()};
        v.normals = {normals.data(), normals.size()};
        v.instance_ids = {ids.data(), ids.size()};
        v.grid_dims = {grid.data(), grid.size()};
        v.source_band_major = {band_major.data(), band_major.size()};
        v.direct_source_band_major = {direct.data(), direct.size()};
        v.bounds_min = {lo.data(), lo.size()};
        v.bounds_max = {hi.data(), hi.size()};
        return v;
    }
    std::vector<float> band_major;
};

}  // namespace qaro::test
