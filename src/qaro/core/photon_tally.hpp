#pragma once
// Tally rules shared by the forward-photon renderers: the fraction of a
// photon's energy a material absorbs, the layered grid cell of a point, and
// Russian roulette on per-band photon weights.
#include <cmath>
#include <cstdint>

#include "core/sampling.hpp"
#include "core/vec.hpp"

namespace qaro {

// Absorbed fraction of band b for a material of `type` whose spectra start at
// `offset` in the table S (n_bands per block): 1 - reflectance for the diffuse
// and RPV kinds, 1 - (reflectance of the struck side + transmittance) for the
// leaf (13), everything for kinds that scatter nothing. Never negative.
QARO_HD float absorbed_fraction(int32_t type, int32_t offset, const float* S, int32_t n_bands, int32_t band,
                                bool back_side) {
    float a = 1.0f;
    if (type == 0 || type == 1) {
        a = 1.0f - S[offset + band];
    } else if (type == 13) {
        const float r = back_side ? S[offset + n_bands + band] : S[offset + band];
        a = 1.0f - (r + S[offset + 2 * n_bands + band]);
    }
    return std::fmax(a, 0.0f);
}

// Column of a coordinate in a grid of n cells of size `cell` from 0; points
// outside land in the edge cells.
QARO_HD int32_t clamped_cell(float coordinate, float cell, int32_t n) {
    const float f = coordinate / cell;
    if (!(f >= 1.0f)) return 0;  // below the first edge, or NaN
    if (f >= static_cast<float>(n)) return n - 1;
    const int32_t i = static_cast<int32_t>(f);
    return i < n - 1 ? i : n - 1;
}

// Height layer of z among ascending boundaries h[0..n_layers]: below h[0] is
// layer 0, at or above the top the last layer.
QARO_HD int32_t height_layer(float z, const float* heights, int32_t n_layers) {
    for (int32_t k = 0; k < n_layers; ++k)
        if (heights[k] <= z && z < heights[k + 1]) return k;
    return z < heights[0] ? 0 : n_layers - 1;
}

// Cell (k * ny + iy) * nx + ix of the layered absorption grid.
QARO_HD int64_t layered_cell_index(const float3& p, float cx, float cy, int32_t nx, int32_t ny,
                                   const float* heights, int32_t n_layers) {
    const int64_t ix = clamped_cell(p.x, cx, nx);
    const int64_t iy = clamped_cell(p.y, cy, ny);
    const int64_t k = height_layer(p.z, heights, n_layers);
    return (k * ny + iy) * nx + ix;
}

// Russian roulette: survive with probability q = min(largest weight / start, 0.95)
// and divide the weights by q. `start` is the path's largest weight at its start,
// so the test does not depend on the units of the weights. Draws one number
// unless q <= 0. False: the path ends.
template <typename Weight>
QARO_HD bool photon_roulette(Weight* weights, int32_t n_bands, double start, RNG& rng) {
    float q = 0.0f;
    for (int32_t b = 0; b < n_bands; ++b) q = std::fmax(q, static_cast<float>(weights[b] / start));
    q = std::fmin(q, 0.95f);
    if (q <= 0.0f) return false;
    if (rng.next_float() >= q) return false;
    for (int32_t b = 0; b < n_bands; ++b) weights[b] = static_cast<Weight>(weights[b] / static_cast<double>(q));
    return true;
}

// True when some band still carries a weight above the termination floor
// (relative to the path's starting weight where the weights carry units).
template <typename Weight>
QARO_HD bool any_weight_above(const Weight* weights, int32_t n_bands, double floor) {
    for (int32_t b = 0; b < n_bands; ++b)
        if (weights[b] > floor) return true;
    return false;
}

}  // namespace qaro
