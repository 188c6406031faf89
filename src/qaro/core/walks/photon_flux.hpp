#pragma once
// One photon of a flux run and its tallies: energy arriving at and leaving the
// vertical grid columns, and (with media) what is absorbed per column,
// triangle, medium and on the terrain, what escapes and what was emitted.
// The same photon on every backend: the run passes its tracer, the photon's
// scratch and its tally sink (photon_absorption.hpp).
#include <cstdint>

#include "core/sensor.hpp"
#include "core/walks/photon_absorption.hpp"
#include "core/walks/photon_walk.hpp"

namespace qaro::walks {

// Fixed values of a flux run.
struct FluxSetup {
    int32_t nx = 0, ny = 0, n_bands = 0;
    int32_t max_bounces = 0;  // column arrivals recorded per photon; 0 records all
    float cx = 0.0f, cy = 0.0f;
    double energy = 0.0;      // energy unit of one photon before the source probability
    float prob_sun = 1.0f;
    int32_t max_depth = 0, rr_depth = 0;
};

// The run's tallies (the per-triangle one is shared by every caller of the
// run); a null pointer is not tallied.
struct FluxTallies {
    double* arrivals = nullptr;
    double* departures = nullptr;
    double* arrivals_sun = nullptr;
    double* arrivals_sky = nullptr;
    double* absorbed = nullptr;
    double* absorbed_sun = nullptr;
    double* absorbed_sky = nullptr;
    double* absorbed_triangle = nullptr;
    const int32_t* primitive_offsets = nullptr;  // per instance, its first global primitive
    int32_t n_prims = 0;
    double* absorbed_medium = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

template <typename Tracer, typename Sink>
using FluxRun = PhotonRun<Tracer, FluxSetup, FluxTallies, Sink>;

// A photon in flight with its column bookkeeping.
template <typename Weights>
struct FluxPath : PhotonPath<Weights> {
    int32_t recorded = 0;  // column arrivals recorded
    int32_t prev = -1;     // column of the last interaction, -1 none or outside the grid

    QARO_HD explicit FluxPath(Photon<Weights>& p) : PhotonPath<Weights>(p) {}
};

QARO_HD int32_t flux_grid_cell(const FluxSetup& s, const float3& p) {
    const int32_t ix = grid::world_to_cell(p.x, s.cx * static_cast<float>(s.nx), s.nx);
    const int32_t iy = grid::world_to_cell(p.y, s.cy * static_cast<float>(s.ny), s.ny);
    return (ix < 0 || iy < 0) ? -1 : iy * s.nx + ix;
}

// Arrival at an interaction inside column c; the energy also leaves the
// previous interaction's column when that was another one.
template <typename Run, typename Path>
QARO_HD void record_column(const Run& r, Path& path, const float3& p) {
    const FluxSetup& s = r.setup;
    const FluxTallies& t = r.tallies;
    const int32_t c = flux_grid_cell(s, p);
    if (c < 0) {
        path.prev = -1;
        return;
    }
    if (s.max_bounces == 0 || path.recorded < s.max_bounces) {
        double* by_source = path.photon.from_sun ? t.arrivals_sun : t.arrivals_sky;
        const int64_t B = s.n_bands;
        for (int32_t b = 0; b < s.n_bands; ++b) {
            const double e = path.energy(b);
            tally_add(r.sink, t.arrivals, c * B + b, e);
            tally_add(r.sink, by_source, c * B + b, e);
            if (path.prev >= 0 && path.prev != c) tally_add(r.sink, t.departures, path.prev * B + b, e);
        }
        ++path.recorded;
    }
    path.prev = c;
}

template <typename Run, typename Path>
QARO_HD void flux_escape(const Run& r, const Path& path) {
    const int32_t B = r.setup.n_bands;
    for (int32_t b = 0; b < B; ++b) {
        const double e = path.energy(b);
        if (path.depth > 0 && path.prev >= 0)
            tally_add(r.sink, r.tallies.departures, static_cast<int64_t>(path.prev) * B + b, e);
        tally_add(r.sink, r.tallies.escaped, b, e);
    }
}

// Absorption at an opaque surface; instance 0 is the terrain.
template <typename Run, typename Path>
QARO_HD void flux_absorb_at_surface(const Run& r, const Path& path, const backend::RayHit& hit) {
    const FluxTallies& t = r.tallies;
    const MaterialData& m = r.view.scene.materials[hit.material_id];
    AbsorptionTarget target;
    if (hit.instance_id == 0) {
        target.grid = t.terrain;
        target.cell = 0;
    } else {
        target.cell = flux_grid_cell(r.setup, hit.position);
        if (target.cell < 0) return;
        target.grid = t.absorbed;
        target.by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
        target.rows = t.absorbed_triangle;
        target.row = global_triangle(r.view, t.primitive_offsets, t.n_prims, hit);
        target.shared_rows = true;
    }
    tally_absorption(r.view, m, hit.is_back_face, path, target, r.sink);
}

template <typename Run, typename Path>
QARO_HD void flux_absorb_in_medium(const Run& r, const Path& path, const LeafStrike& leaf, const float3& p) {
    const FluxTallies& t = r.tallies;
    AbsorptionTarget target;
    target.cell = flux_grid_cell(r.setup, p);
    if (target.cell < 0) return;
    target.grid = t.absorbed;
    target.by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
    target.rows = t.absorbed_medium;
    target.row = leaf.medium_id;
    tally_absorption(r.view, *leaf.material, leaf.back_side, path, target, r.sink);
}

// The photon `photon_index` of a run over opaque surfaces only; `photon` is the
// caller's scratch, reset here.
template <typename Tracer, typename Sink, typename Weights>
QARO_HD void flux_photon_surface(const FluxRun<Tracer, Sink>& r, int64_t photon_index, Photon<Weights>& photon) {
    const FluxSetup& s = r.setup;
    FluxPath<Weights> path(photon);
    if (!emit_run_photon(r, path, photon_index)) return;
    walk_over_surfaces(
        r.tracer, r.view, path, s.max_depth, s.rr_depth, [&] { flux_escape(r, path); },
        [&](const backend::RayHit& hit, const ScatterFrame&) { record_column(r, path, hit.position); });
}

// The same in a scene with optical turbid media.
template <typename Tracer, typename Sink, typename Weights>
QARO_HD void flux_photon_media(const FluxRun<Tracer, Sink>& r, int64_t photon_index, Photon<Weights>& photon) {
    const FluxSetup& s = r.setup;
    FluxPath<Weights> path(photon);
    if (!emit_run_photon(r, path, photon_index)) return;
    walk_through_media(
        r.tracer, r.view, path, s.max_depth, s.rr_depth, [&] { flux_escape(r, path); },
        [&](const backend::RayHit& hit, const ScatterFrame&, const MediaWalk&) {
            record_column(r, path, hit.position);
            flux_absorb_at_surface(r, path, hit);
        },
        [&](const LeafStrike& leaf, const float3& p, const MediaWalk&) {
            record_column(r, path, p);
            flux_absorb_in_medium(r, path, leaf, p);
        });
}

}  // namespace qaro::walks
