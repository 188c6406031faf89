#pragma once
// Absorption tallies of forward and flux photons: the part of a photon's
// energy a material absorbs, added to a grid cell (all of it, and the part of
// the photon's source: sun or sky) and to one row of a per-triangle or
// per-medium table. Every addition goes through the run's tally sink:
//   sink.add(tally, index, value)         a table of this caller alone (or one the sink adds to atomically)
//   sink.add_shared(tally, index, value)  a table every caller of the run shares
#include <cstdint>

#include "core/photon_tally.hpp"
#include "core/walks/photon_view.hpp"
#include "core/walks/photon_walk.hpp"

namespace qaro::walks {

// Adds a positive value to a tally that exists.
template <typename Sink>
QARO_HD void tally_add(Sink& sink, double* tally, int64_t index, double value) {
    if (tally != nullptr && value > 0.0) sink.add(tally, index, value);
}

struct AbsorptionTarget {
    double* grid = nullptr;       // cell-major, n_bands per cell
    double* by_source = nullptr;  // the same layout, for the photon's source
    int64_t cell = -1;            // below 0: no cell
    double* rows = nullptr;       // row-major, n_bands per row
    int64_t row = -1;             // below 0: no row
    bool shared_rows = false;     // `rows` is shared by every caller of the run
};

// Global index of the hit triangle from the per-instance first-triangle
// offsets, -1 without offsets or outside [0, count).
template <typename Offset>
QARO_HD int64_t global_triangle(const PhotonView& v, const Offset* offsets, int64_t count, const backend::RayHit& hit) {
    if (offsets == nullptr) return -1;
    if (hit.instance_id < 0 || hit.instance_id >= v.instance_count) return -1;
    const int64_t g = static_cast<int64_t>(offsets[hit.instance_id]) + hit.primitive_id;
    return (g >= 0 && g < count) ? g : -1;
}

// For every band with a positive absorbed energy a_b w_b E: adds it to the target.
template <typename Path, typename Sink>
QARO_HD void tally_absorption(const PhotonView& v, const MaterialData& m, bool back_side, const Path& path,
                              const AbsorptionTarget& target, Sink& sink) {
    const int32_t B = static_cast<int32_t>(path.photon.weights.size());
    const float* S = v.scene.spectral_params;
    for (int32_t b = 0; b < B; ++b) {
        const double e = absorbed_fraction(static_cast<int32_t>(m.type), m.spectral_offset, S, B, b, back_side) *
                         path.energy(b);
        if (!(e > 0.0)) continue;
        if (target.cell >= 0) {
            if (target.grid != nullptr) sink.add(target.grid, target.cell * B + b, e);
            if (target.by_source != nullptr) sink.add(target.by_source, target.cell * B + b, e);
        }
        if (target.rows == nullptr || target.row < 0) continue;
        if (target.shared_rows) sink.add_shared(target.rows, target.row * B + b, e);
        else sink.add(target.rows, target.row * B + b, e);
    }
}

// What a photon of a run reads: the tracer, the scene, the run's fixed values
// and tallies (forward or flux), and where the tallies are added.
template <typename Tracer, typename Setup, typename Tallies, typename Sink>
struct PhotonRun {
    const Tracer& tracer;
    const PhotonView& view;
    const Setup& setup;
    const Tallies& tallies;
    Sink& sink;
};

// Emits the run's photon `index` into the path over the run's grid extent and
// adds its energy to the run's incident tally; false when none is emitted.
template <typename Run, typename Path>
QARO_HD bool emit_run_photon(const Run& r, Path& path, int64_t index) {
    const auto& s = r.setup;
    if (!start_photon(r.view, path, index, s.n_bands, static_cast<float>(s.nx) * s.cx,
                      static_cast<float>(s.ny) * s.cy, s.energy, s.prob_sun))
        return false;
    for (int32_t b = 0; b < s.n_bands; ++b) tally_add(r.sink, r.tallies.incident, b, path.energy(b));
    return true;
}

}  // namespace qaro::walks
