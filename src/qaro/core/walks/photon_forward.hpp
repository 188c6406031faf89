#pragma once
// One photon of a forward (fPAR) run and its tallies: absorption in a layered
// grid, per triangle, per medium and on the terrain instance, energy leaving
// the scene, and next-event estimates of the radiance toward BRF directions.
// The same photon on every backend: the run passes its tracer, the photon's
// scratch and its tally sink (photon_absorption.hpp).
#include <cmath>
#include <cstdint>

#include "core/next_event_view.hpp"
#include "core/walks/photon_absorption.hpp"
#include "core/walks/photon_walk.hpp"

namespace qaro::walks {

struct ForwardSetup {
    int32_t nx = 0, ny = 0, n_layers = 0, n_bands = 0;
    const float* layer_heights = nullptr;  // n_layers + 1 ascending boundaries
    float cx = 0.0f, cy = 0.0f;
    double energy = 0.0;  // energy unit of one photon before the source probability
    float prob_sun = 1.0f;
    int32_t max_depth = 0, rr_depth = 0;
    const float* brf_directions = nullptr;  // num_brf_dirs float3
    int32_t num_brf_dirs = 0;
    // Through media a view ray's extinction depends on its zenith cosine, so the
    // estimate needs unit directions: set when `brf_directions` may hold others.
    bool unit_brf_directions = false;
    int32_t terrain_instance_id = -1;
};

// The run's tallies (null: not tallied). The per-triangle table is shared by
// every caller of the run.
struct ForwardTallies {
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* medium = nullptr;
    double* leaf = nullptr;
    const int32_t* leaf_offsets = nullptr;  // per instance, its first global triangle
    int64_t n_triangles = 0;
    double* brf = nullptr;
    double* albedo = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// A view direction scaled to unit length; a zero or non-finite vector is kept
// as given (it never points upward).
QARO_HD float3 unit_view_direction(const float* v) {
    float3 u{v[0], v[1], v[2]};
    const float length = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z);
    if (!(length > 0.0f) || !std::isfinite(length)) return u;
    u.x /= length, u.y /= length, u.z /= length;
    return u;
}

template <typename Tracer, typename Sink>
using ForwardRun = PhotonRun<Tracer, ForwardSetup, ForwardTallies, Sink>;

template <typename Run>
QARO_HD int64_t forward_grid_cell(const Run& r, const float3& p) {
    const ForwardSetup& s = r.setup;
    return layered_cell_index(p, s.cx, s.cy, s.nx, s.ny, s.layer_heights, s.n_layers);
}

template <typename Run, typename Path>
QARO_HD void forward_absorb_at_surface(const Run& r, const Path& path, const backend::RayHit& hit) {
    const ForwardTallies& t = r.tallies;
    const MaterialData& m = r.view.scene.materials[hit.material_id];
    AbsorptionTarget target;
    if (r.setup.terrain_instance_id >= 0 && hit.instance_id == r.setup.terrain_instance_id) {
        target.grid = t.terrain;
        target.cell = 0;
    } else {
        target.grid = t.grid;
        target.by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
        target.cell = forward_grid_cell(r, hit.position);
        target.rows = t.leaf;
        target.row = global_triangle(r.view, t.leaf_offsets, t.n_triangles, hit);
        target.shared_rows = true;
    }
    tally_absorption(r.view, m, hit.is_back_face, path, target, r.sink);
}

template <typename Run, typename Path>
QARO_HD void forward_absorb_in_medium(const Run& r, const Path& path, const LeafStrike& leaf, const float3& p) {
    const ForwardTallies& t = r.tallies;
    AbsorptionTarget target;
    target.grid = t.grid;
    target.by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
    target.cell = forward_grid_cell(r, p);
    target.rows = t.medium;
    target.row = leaf.medium_id;
    tally_absorption(r.view, *leaf.material, leaf.back_side, path, target, r.sink);
}

// Next-event estimate of the radiance a scattering event sends toward each
// upward BRF direction; `view_transmittance(v)` is 0 where the view is blocked.
template <typename Run, typename Path, typename ViewTransmittance>
QARO_HD void estimate_brf(const Run& r, const Path& path, const MaterialData& m, bool back_side,
                          const ScatterFrame& local, ViewTransmittance&& view_transmittance) {
    const ForwardSetup& s = r.setup;
    if (r.tallies.brf == nullptr || s.num_brf_dirs < 1) return;
    const float* S = r.view.scene.spectral_params;
    for (int32_t j = 0; j < s.num_brf_dirs; ++j) {
        const float* given = s.brf_directions + 3 * j;
        const float3 v = s.unit_brf_directions ? unit_view_direction(given) : float3{given[0], given[1], given[2]};
        if (!(v.z > 0.0f)) continue;  // upward views only
        const float3 wv = world_to_frame(local.frame, v.x, v.y, v.z);
        if (!next_event_view_usable(wv)) continue;
        const float transmittance = view_transmittance(v);
        if (!(transmittance > 0.0f)) continue;
        for (int32_t b = 0; b < s.n_bands; ++b)
            tally_add(r.sink, r.tallies.brf, static_cast<int64_t>(j) * s.n_bands + b,
                      next_event_view_energy(m, b, local.wo, wv, S, s.n_bands, back_side, path.photon.weights[b],
                                             path.photon.energy, transmittance));
    }
}

// Without media a view is either blocked by a surface (periodic copies
// included) or open.
template <typename Run, typename Path>
QARO_HD void estimate_brf_over_surfaces(const Run& r, const Path& path, const backend::RayHit& hit,
                                        const ScatterFrame& local) {
    const float window = r.view.scene.window;
    estimate_brf(r, path, r.view.scene.materials[hit.material_id], hit.is_back_face, local, [&](const float3& v) {
        return sun_occluded_periodic(r.tracer, ray_leaving(hit, v, window)) ? 0.0f : 1.0f;
    });
}

// Through media the view ray passes the volumes' boundaries and is attenuated
// by their leaves; a sun photon's first event gets the hotspot correction.
// `view_ray(v)` is the ray from the scattering point toward view v.
template <typename Run, typename Path, typename ViewRay>
QARO_HD void estimate_brf_through_media(const Run& r, const Path& path, const MediaWalk& walk,
                                        const MaterialData& m, bool back_side, const ScatterFrame& local,
                                        ViewRay&& view_ray) {
    const MediaList* sun_path = path.photon.from_sun ? walk.first_flight_of(path) : nullptr;
    const float3 toward_sun = -path.photon.direction;
    const SceneView& scene = r.view.scene;
    estimate_brf(r, path, m, back_side, local, [&](const float3& v) {
        const ShadowDepthResult ray = trace_shadow_optical_depth(r.tracer, scene, view_ray(v), walk.media, sun_path);
        return next_event_view_transmittance(scene.media, scene.media_count, ray, sun_path, v, toward_sun);
    });
}

template <typename Run, typename Path>
QARO_HD void forward_escape(const Run& r, const Path& path) {
    const bool upward = path.photon.direction.z > 0.0f;
    for (int32_t b = 0; b < r.setup.n_bands; ++b) {
        tally_add(r.sink, r.tallies.escaped, b, path.energy(b));
        if (upward) tally_add(r.sink, r.tallies.albedo, b, path.energy(b));
    }
}

// The photon `photon_index` of a run over opaque surfaces only; `photon` is the
// caller's scratch, reset here.
template <typename Tracer, typename Sink, typename Weights>
QARO_HD void forward_photon_surface(const ForwardRun<Tracer, Sink>& r, int64_t photon_index, Photon<Weights>& photon) {
    const ForwardSetup& s = r.setup;
    PhotonPath<Weights> path(photon);
    if (!emit_run_photon(r, path, photon_index)) return;
    walk_over_surfaces(
        r.tracer, r.view, path, s.max_depth, s.rr_depth, [&] { forward_escape(r, path); },
        [&](const backend::RayHit& hit, const ScatterFrame& local) {
            forward_absorb_at_surface(r, path, hit);
            estimate_brf_over_surfaces(r, path, hit, local);
        });
}

// The same in a scene with optical turbid media.
template <typename Tracer, typename Sink, typename Weights>
QARO_HD void forward_photon_media(const ForwardRun<Tracer, Sink>& r, int64_t photon_index, Photon<Weights>& photon) {
    const ForwardSetup& s = r.setup;
    PhotonPath<Weights> path(photon);
    if (!emit_run_photon(r, path, photon_index)) return;
    const float window = r.view.scene.window;
    walk_through_media(
        r.tracer, r.view, path, s.max_depth, s.rr_depth, [&] { forward_escape(r, path); },
        [&](const backend::RayHit& hit, const ScatterFrame& local, const MediaWalk& walk) {
            forward_absorb_at_surface(r, path, hit);
            estimate_brf_through_media(r, path, walk, r.view.scene.materials[hit.material_id], hit.is_back_face,
                                       local, [&](const float3& v) { return ray_leaving(hit, v, window); });
        },
        [&](const LeafStrike& leaf, const float3& p, const MediaWalk& walk) {
            forward_absorb_in_medium(r, path, leaf, p);
            estimate_brf_through_media(r, path, walk, *leaf.material, leaf.back_side, leaf.local,
                                       [&](const float3& v) { return ray_from_point(p, v); });
        });
}

}  // namespace qaro::walks
