#pragma once
// Absorption tallies of forward and flux photons: the part of a photon's
// energy a material absorbs, added to a grid cell (all of it, and the part of
// the photon's source: sun or sky) and to one row of a per-triangle or
// per-medium table.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "embree/photon_walk.hpp"

namespace qaro::embree {

// One tally slot's additions to a table that all slots share (element index
// and value, in the order the slot made them). The run applies the logs between
// rounds of photons, slot by slot, so the table's sums do not depend on how the
// workers happened to interleave.
struct SharedTableLog {
    std::vector<std::pair<int64_t, double>> additions;
};

// Adds every logged value to `table`, the logs in slot order, and empties them.
void apply_shared_table_logs(std::vector<SharedTableLog>& logs, double* table);

// What a photon run does between rounds for its shared table: apply the logs;
// nothing when the run keeps no such table.
inline std::function<void()> shared_table_round(std::vector<SharedTableLog>& logs, std::vector<double>& table) {
    if (table.empty()) return {};
    return [&logs, &table] { apply_shared_table_logs(logs, table.data()); };
}

struct AbsorptionTarget {
    double* grid = nullptr;       // cell-major, n_bands per cell
    double* by_source = nullptr;  // the same layout, for the photon's source
    int64_t cell = -1;            // below 0: no cell
    double* rows = nullptr;       // row-major, n_bands per row
    int64_t row = -1;             // below 0: no row
    SharedTableLog* shared_log = nullptr;  // set: `rows` is shared by all slots and additions go to the log
};

// Global index of the hit triangle from the per-instance first-triangle
// offsets, -1 without offsets or outside [0, count).
int64_t global_triangle(const EmbreeSceneManager& scene, const int32_t* offsets, int64_t count, const HitRecord& hit);

// For every band with a positive absorbed energy a_b w_b E: adds it to the target.
void tally_absorption(const EmbreeSceneManager& scene, const MaterialData& m, bool back_side, const PhotonPath& path,
                      const AbsorptionTarget& target);

}  // namespace qaro::embree
