#include "embree/forward_transport.hpp"

#include <cmath>

#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/bsdf.hpp"
#include "embree/photon_absorption.hpp"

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
        target.rows_shared = true;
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

// Next-event estimate of the radiance scattered toward each upward BRF
// direction that is not blocked (periodic copies included).
void estimate_brf(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                  const ForwardPath& path, const HitRecord& hit, const ScatterFrame& local) {
    if (t.brf == nullptr || s.num_brf_dirs < 1) return;
    const MaterialData& m = scene.materials[hit.material_id];
    const float* S = scene.spectral_params.data();
    for (int32_t j = 0; j < s.num_brf_dirs; ++j) {
        const float3 v{s.brf_directions[3 * j], s.brf_directions[3 * j + 1], s.brf_directions[3 * j + 2]};
        if (v.z <= 0.0f) continue;
        if (sun_occluded_periodic(scene, v, offset_ray_origin(hit.position, hit.geometric_normal, v))) continue;
        const float3 wi = world_to_frame(local.frame, v.x, v.y, v.z);
        if (std::fabs(wi.z) < 1e-6f) continue;
        for (int32_t b = 0; b < s.n_bands; ++b) {
            const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &local.wo, &wi, S,
                                          s.n_bands, hit.is_back_face, false);
            add(t.brf, static_cast<int64_t>(j) * s.n_bands + b,
                static_cast<double>(f) * path.photon.weights[b] * static_cast<double>(std::fabs(wi.z)) *
                    path.photon.energy);
        }
    }
}

void escape(const ForwardSetup& s, const ForwardTallies& t, const ForwardPath& path) {
    const bool upward = path.photon.direction.z > 0.0f;
    for (int32_t b = 0; b < s.n_bands; ++b) {
        add(t.escaped, b, path.energy(b));
        if (upward) add(t.albedo, b, path.energy(b));
    }
}

// Absorption and the BRF estimates at an opaque surface.
void surface_tallies(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                     const ForwardPath& path, const HitRecord& hit, const ScatterFrame& local) {
    absorb_at_surface(scene, s, t, path, hit);
    estimate_brf(scene, s, t, path, hit, local);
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
        [&](const HitRecord& hit, const ScatterFrame& local) {
            surface_tallies(scene, setup, tallies, path, hit, local);
        },
        [&](const LeafStrike& leaf, const float3& p) { absorb_in_medium(scene, setup, tallies, path, leaf, p); });
}

}  // namespace qaro::embree
