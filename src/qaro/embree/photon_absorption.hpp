#pragma once
// Absorption tallies of forward and flux photons: the part of a photon's
// energy a material absorbs, added to a grid cell (all of it, and the part of
// the photon's source: sun or sky) and to one row of a per-triangle or
// per-medium table.
#include <cstdint>

#include "embree/photon_walk.hpp"

namespace qaro::embree {

struct AbsorptionTarget {
    double* grid = nullptr;       // cell-major, n_bands per cell
    double* by_source = nullptr;  // the same layout, for the photon's source
    int64_t cell = -1;            // below 0: no cell
    double* rows = nullptr;       // row-major, n_bands per row
    int64_t row = -1;             // below 0: no row
    bool rows_shared = false;     // the table is shared by all workers: atomic additions
};

// Global index of the hit triangle from the per-instance first-triangle
// offsets, -1 without offsets or outside [0, count).
int64_t global_triangle(const EmbreeSceneManager& scene, const int32_t* offsets, int64_t count, const HitRecord& hit);

// For every band with a positive absorbed energy a_b w_b E: adds it to the target.
void tally_absorption(const EmbreeSceneManager& scene, const MaterialData& m, bool back_side, const PhotonPath& path,
                      const AbsorptionTarget& target);

}  // namespace qaro::embree
