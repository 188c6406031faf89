#pragma once
// Checks of the tally grids of the forward-photon runs, made before anything is
// allocated: positive counts, an element count that device code can index with
// a signed 32-bit integer, and an extent a cell size can be divided out of.
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qaro::backend {

// `run` names the run in the messages ("flux", "forward").
void check_photon_grid(const char* run, std::initializer_list<int64_t> dims);
void check_photon_extent(const char* run, float width, float height);
// Layer boundaries must be finite, within the coordinate bound and strictly ascending.
void check_layer_heights(const float* heights, size_t count);
// The share of photons drawn from the sun must lie within [0, 1].
void check_prob_sun(float prob_sun);
// Observation directions of a BRF tally: finite, bounded, non-zero.
void check_brf_directions(const float* xyz, int64_t count);

}  // namespace qaro::backend
