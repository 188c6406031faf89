#include "embree/flux_transport.hpp"

#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/sensor.hpp"
#include "embree/photon_absorption.hpp"

namespace qaro::embree {
namespace {

// A photon in flight with its column bookkeeping.
struct FluxPath : PhotonPath {
    int32_t recorded = 0;  // column arrivals recorded
    int32_t prev = -1;     // column of the last interaction, -1 none or outside the grid

    using PhotonPath::PhotonPath;
};

void add(double* tally, int64_t index, double value) {
    if (tally != nullptr && value > 0.0) tally[index] += value;
}

int32_t grid_cell(const FluxSetup& s, const float3& p) {
    const int32_t ix = grid::world_to_cell(p.x, s.cx * static_cast<float>(s.nx), s.nx);
    const int32_t iy = grid::world_to_cell(p.y, s.cy * static_cast<float>(s.ny), s.ny);
    return (ix < 0 || iy < 0) ? -1 : iy * s.nx + ix;
}

// Arrival at an interaction inside column c; the energy also leaves the
// previous interaction's column when that was another one.
void record_column(const FluxSetup& s, const FluxTallies& t, FluxPath& path, const float3& p) {
    const int32_t c = grid_cell(s, p);
    if (c < 0) {
        path.prev = -1;
        return;
    }
    if (s.max_bounces == 0 || path.recorded < s.max_bounces) {
        double* by_source = path.photon.from_sun ? t.arrivals_sun : t.arrivals_sky;
        const int64_t B = s.n_bands;
        for (int32_t b = 0; b < s.n_bands; ++b) {
            const double e = path.energy(b);
            add(t.arrivals, c * B + b, e);
            add(by_source, c * B + b, e);
            if (path.prev >= 0 && path.prev != c) add(t.departures, path.prev * B + b, e);
        }
        ++path.recorded;
    }
    path.prev = c;
}

void escape(const FluxSetup& s, const FluxTallies& t, const FluxPath& path) {
    for (int32_t b = 0; b < s.n_bands; ++b) {
        const double e = path.energy(b);
        if (path.depth > 0 && path.prev >= 0) add(t.departures, static_cast<int64_t>(path.prev) * s.n_bands + b, e);
        add(t.escaped, b, e);
    }
}

// Absorption at an opaque surface; instance 0 is the terrain.
void absorb_at_surface(const EmbreeSceneManager& scene, const FluxSetup& s, const FluxTallies& t,
                       const FluxPath& path, const HitRecord& hit) {
    const MaterialData& m = scene.materials[hit.material_id];
    AbsorptionTarget target;
    if (hit.instance_id == 0) {
        target.grid = t.terrain;
        target.cell = 0;
    } else {
        target.cell = grid_cell(s, hit.position);
        if (target.cell < 0) return;
        target.grid = t.absorbed;
        target.by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
        target.rows = t.absorbed_triangle;
        target.row = global_triangle(scene, t.primitive_offsets, t.n_prims, hit);
        target.shared_log = t.triangle_log;
    }
    tally_absorption(scene, m, hit.is_back_face, path, target);
}

void absorb_in_medium(const EmbreeSceneManager& scene, const FluxSetup& s, const FluxTallies& t,
                      const FluxPath& path, const LeafStrike& leaf, const float3& p) {
    AbsorptionTarget target;
    target.cell = grid_cell(s, p);
    if (target.cell < 0) return;
    target.grid = t.absorbed;
    target.by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
    target.rows = t.absorbed_medium;
    target.row = leaf.medium_id;
    tally_absorption(scene, *leaf.material, leaf.back_side, path, target);
}

}  // namespace

void flux_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                         const FluxTallies& tallies, Photon& photon) {
    FluxPath path(photon);
    if (!start_photon(scene, path, photon_index, setup.n_bands, setup.cx * static_cast<float>(setup.nx),
                      setup.cy * static_cast<float>(setup.ny), setup.energy, setup.prob_sun))
        return;
    walk_over_surfaces(
        scene, path, setup.max_depth, setup.rr_depth, [&] { escape(setup, tallies, path); },
        [&](const HitRecord& hit, const ScatterFrame&) { record_column(setup, tallies, path, hit.position); });
}

void flux_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                       const FluxTallies& tallies, Photon& photon) {
    FluxPath path(photon);
    if (!start_photon(scene, path, photon_index, setup.n_bands, setup.cx * static_cast<float>(setup.nx),
                      setup.cy * static_cast<float>(setup.ny), setup.energy, setup.prob_sun))
        return;
    for (int32_t b = 0; b < setup.n_bands; ++b) add(tallies.incident, b, path.energy(b));
    walk_through_media(
        scene, path, setup.max_depth, setup.rr_depth, [&] { escape(setup, tallies, path); },
        [&](const HitRecord& hit, const ScatterFrame&, const MediaWalk&) {
            record_column(setup, tallies, path, hit.position);
            absorb_at_surface(scene, setup, tallies, path, hit);
        },
        [&](const LeafStrike& leaf, const float3& p, const MediaWalk&) {
            record_column(setup, tallies, path, p);
            absorb_in_medium(scene, setup, tallies, path, leaf, p);
        });
}

}  // namespace qaro::embree
