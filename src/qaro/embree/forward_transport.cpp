#include "embree/forward_transport.hpp"

#include <cmath>

#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/next_event_view.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/photon_absorption.hpp"
#include "embree/photon_walk.hpp"

namespace qaro::embree {
namespace {

using ForwardPath = PhotonPath;

void add(double* tally, int64_t index, double value) {
    if (tally != nullptr && value > 0.0) tally[index] += value;
}

int64_t grid_cell(const ForwardSetup& s, const float3& p) {
    return layered_cell_index(p, s.cx, s.cy, s.nx, s.ny, s.layer_heights, s.n_layers);
}

void absorb_at_surface(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                       const ForwardPath& path, const HitRecord& hit) {
    const MaterialData& m = scene.materials[hit.material_id];
    AbsorptionTarget target;
    if (s.terrain_instance_id >= 0 && hit.instance_id == s.terrain_instance_id) {
        target.grid = t.terrain;
        target.cell = 0;
    } else {
        target.grid = t.grid;
        target.by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
        target.cell = grid_cell(s, hit.position);
        target.rows = t.leaf;
        target.row = global_triangle(scene, t.leaf_offsets, t.n_triangles, hit);
        target.shared_log = t.leaf_log;
    }
    tally_absorption(scene, m, hit.is_back_face, path, target);
}

void absorb_in_medium(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                      const ForwardPath& path, const LeafStrike& leaf, const float3& p) {
    AbsorptionTarget target;
    target.grid = t.grid;
    target.by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
    target.cell = grid_cell(s, p);
    target.rows = t.medium;
    target.row = leaf.medium_id;
    tally_absorption(scene, *leaf.material, leaf.back_side, path, target);
}

float3 brf_direction(const ForwardSetup& s, int32_t j) {
    return {s.brf_directions[3 * j], s.brf_directions[3 * j + 1], s.brf_directions[3 * j + 2]};
}

// Next-event estimate of the radiance a scattering event sends toward each
// upward BRF direction; `view_transmittance(v)` is 0 where the view is blocked.
template <typename ViewTransmittance>
void estimate_brf(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                  const ForwardPath& path, const MaterialData& m, bool back_side, const ScatterFrame& local,
                  ViewTransmittance&& view_transmittance) {
    if (t.brf == nullptr || s.num_brf_dirs < 1) return;
    const float* S = scene.spectral_params.data();
    for (int32_t j = 0; j < s.num_brf_dirs; ++j) {
        const float3 v = brf_direction(s, j);
        if (!(v.z > 0.0f)) continue;  // upward views only
        const float3 wv = world_to_frame(local.frame, v.x, v.y, v.z);
        if (!next_event_view_usable(wv)) continue;
        const float transmittance = view_transmittance(v);
        if (!(transmittance > 0.0f)) continue;
        for (int32_t b = 0; b < s.n_bands; ++b)
            add(t.brf, static_cast<int64_t>(j) * s.n_bands + b,
                next_event_view_energy(m, b, local.wo, wv, S, s.n_bands, back_side, path.photon.weights[b],
                                       path.photon.energy, transmittance));
    }
}

// Without media a view is either blocked by a surface (periodic copies
// included) or open.
void estimate_brf_over_surfaces(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                                const ForwardPath& path, const HitRecord& hit, const ScatterFrame& local) {
    estimate_brf(scene, s, t, path, scene.materials[hit.material_id], hit.is_back_face, local, [&](const float3& v) {
        return walks::sun_occluded_periodic(EmbreeTracer(scene), ray_leaving(hit, v, scene.surface_window())) ? 0.0f : 1.0f;
    });
}

// Through media the view ray passes the volumes' boundaries and is attenuated
// by their leaves; a sun photon's first event gets the hotspot correction.
// `view_ray(v)` is the ray from the scattering point toward view v.
template <typename ViewRay>
void estimate_brf_through_media(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                                const ForwardPath& path, const MediaWalk& walk, const MaterialData& m,
                                bool back_side, const ScatterFrame& local, ViewRay&& view_ray) {
    const MediaList* sun_path = path.photon.from_sun ? walk.first_flight_of(path) : nullptr;
    const float3 toward_sun = -path.photon.direction;
    const OpticalTurbidMediumData* media = scene.optical_media.data();
    const int32_t n_media = static_cast<int32_t>(scene.optical_media.size());
    estimate_brf(scene, s, t, path, m, back_side, local, [&](const float3& v) {
        const ShadowDepthResult ray = walks::trace_shadow_optical_depth(EmbreeTracer(scene), scene_view(scene), view_ray(v), walk.media, sun_path);
        return next_event_view_transmittance(media, n_media, ray, sun_path, v, toward_sun);
    });
}

void escape(const ForwardSetup& s, const ForwardTallies& t, const ForwardPath& path) {
    const bool upward = path.photon.direction.z > 0.0f;
    for (int32_t b = 0; b < s.n_bands; ++b) {
        add(t.escaped, b, path.energy(b));
        if (upward) add(t.albedo, b, path.energy(b));
    }
}

void surface_tallies(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                     const ForwardPath& path, const HitRecord& hit, const ScatterFrame& local) {
    absorb_at_surface(scene, s, t, path, hit);
    estimate_brf_over_surfaces(scene, s, t, path, hit, local);
}

void surface_tallies_in_media(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                              const ForwardPath& path, const HitRecord& hit, const ScatterFrame& local,
                              const MediaWalk& walk) {
    absorb_at_surface(scene, s, t, path, hit);
    const float window = scene.surface_window();
    const auto view_ray = [&](const float3& v) { return ray_leaving(hit, v, window); };
    estimate_brf_through_media(scene, s, t, path, walk, scene.materials[hit.material_id], hit.is_back_face, local,
                               view_ray);
}

void leaf_tallies(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                  const ForwardPath& path, const LeafStrike& leaf, const float3& p, const MediaWalk& walk) {
    absorb_in_medium(scene, s, t, path, leaf, p);
    estimate_brf_through_media(scene, s, t, path, walk, *leaf.material, leaf.back_side, leaf.local,
                               [&](const float3& v) { return ray_from_point(p, v); });
}

}  // namespace

void forward_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                            const ForwardTallies& tallies, Photon& photon) {
    ForwardPath path(photon);
    if (!start_photon(scene, path, photon_index, setup.n_bands, static_cast<float>(setup.nx) * setup.cx,
                      static_cast<float>(setup.ny) * setup.cy, setup.energy, setup.prob_sun))
        return;
    walk_over_surfaces(
        scene, path, setup.max_depth, setup.rr_depth, [&] { escape(setup, tallies, path); },
        [&](const HitRecord& hit, const ScatterFrame& local) {
            surface_tallies(scene, setup, tallies, path, hit, local);
        });
}

void forward_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                          const ForwardTallies& tallies, Photon& photon) {
    ForwardPath path(photon);
    if (!start_photon(scene, path, photon_index, setup.n_bands, static_cast<float>(setup.nx) * setup.cx,
                      static_cast<float>(setup.ny) * setup.cy, setup.energy, setup.prob_sun))
        return;
    for (int32_t b = 0; b < setup.n_bands; ++b) add(tallies.incident, b, path.energy(b));
    walk_through_media(
        scene, path, setup.max_depth, setup.rr_depth, [&] { escape(setup, tallies, path); },
        [&](const HitRecord& hit, const ScatterFrame& local, const MediaWalk& walk) {
            surface_tallies_in_media(scene, setup, tallies, path, hit, local, walk);
        },
        [&](const LeafStrike& leaf, const float3& p, const MediaWalk& walk) {
            leaf_tallies(scene, setup, tallies, path, leaf, p, walk);
        });
}

}  // namespace qaro::embree
