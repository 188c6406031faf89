#include "embree/forward_transport.hpp"

#include <cmath>

#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/bsdf.hpp"
#include "embree/media_traversal.hpp"
#include "embree/photon_scattering.hpp"

namespace qaro::embree {
namespace {

struct ForwardPath {
    Photon& photon;
    RNG rng;
    int32_t depth = 0;
    int32_t wraps = 0;

    double energy(int32_t b) const { return photon.weights[b] * photon.energy; }
};

void add(double* tally, int64_t index, double value) {
    if (tally != nullptr && value > 0.0) tally[index] += value;
}

// Lock-free addition to the per-triangle tally shared by all workers.
void add_shared(double* tally, int64_t index, double value) {
    if (!(value > 0.0)) return;
    double* target = tally + index;
    double expected;
    __atomic_load(target, &expected, __ATOMIC_RELAXED);
    double desired = expected + value;
    while (!__atomic_compare_exchange(target, &expected, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        desired = expected + value;
}

int64_t grid_cell(const ForwardSetup& s, const float3& p) {
    return layered_cell_index(p, s.cx, s.cy, s.nx, s.ny, s.layer_heights, s.n_layers);
}

int64_t leaf_triangle(const EmbreeSceneManager& scene, const ForwardTallies& t, const HitRecord& hit) {
    if (t.leaf == nullptr || t.leaf_offsets == nullptr) return -1;
    if (hit.instance_id < 0 || static_cast<size_t>(hit.instance_id) >= scene.instances.size()) return -1;
    return static_cast<int64_t>(t.leaf_offsets[hit.instance_id]) + hit.primitive_id;
}

void absorb_at_surface(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                       const ForwardPath& path, const HitRecord& hit) {
    const MaterialData& m = scene.materials[hit.material_id];
    const float* S = scene.spectral_params.data();
    const int32_t type = static_cast<int32_t>(m.type);
    const int64_t B = s.n_bands;
    if (s.terrain_instance_id >= 0 && hit.instance_id == s.terrain_instance_id) {
        for (int32_t b = 0; b < s.n_bands; ++b)
            add(t.terrain, b, absorbed_fraction(type, m.spectral_offset, S, s.n_bands, b, hit.is_back_face) *
                                  path.energy(b));
        return;
    }
    const int64_t c = grid_cell(s, hit.position);
    double* by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
    const int64_t g = leaf_triangle(scene, t, hit);
    for (int32_t b = 0; b < s.n_bands; ++b) {
        const double v =
            absorbed_fraction(type, m.spectral_offset, S, s.n_bands, b, hit.is_back_face) * path.energy(b);
        add(t.grid, c * B + b, v);
        add(by_source, c * B + b, v);
        const int64_t k = g * B + b;
        if (g >= 0 && k >= 0 && k < t.n_triangles * B) add_shared(t.leaf, k, v);
    }
}

void absorb_in_medium(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                      const ForwardPath& path, const LeafStrike& leaf, const float3& p) {
    const int64_t c = grid_cell(s, p);
    const MaterialData& m = *leaf.material;
    const float* S = scene.spectral_params.data();
    double* by_source = path.photon.from_sun ? t.grid_direct : t.grid_diffuse;
    const int64_t B = s.n_bands;
    for (int32_t b = 0; b < s.n_bands; ++b) {
        const double v = absorbed_fraction(static_cast<int32_t>(m.type), m.spectral_offset, S, s.n_bands, b,
                                           leaf.back_side) *
                         path.energy(b);
        add(t.grid, c * B + b, v);
        add(by_source, c * B + b, v);
        add(t.medium, leaf.medium_id * B + b, v);
    }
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

bool surface_event(const EmbreeSceneManager& scene, const ForwardSetup& s, const ForwardTallies& t,
                   ForwardPath& path, const HitRecord& hit) {
    const ScatterFrame local = scatter_frame(hit.normal, path.photon.direction);
    absorb_at_surface(scene, s, t, path, hit);
    estimate_brf(scene, s, t, path, hit, local);
    return scatter_off_surface(scene, hit, local, path.photon, path.rng, path.depth, s.rr_depth);
}

bool emit(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& s, ForwardPath& path) {
    reset_photon(path.photon);
    return emit_photon(scene, photon_index, s.n_bands, path.rng, path.photon, static_cast<float>(s.nx) * s.cx,
                       static_cast<float>(s.ny) * s.cy, s.energy, s.prob_sun);
}

}  // namespace

void forward_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                            const ForwardTallies& tallies, Photon& photon) {
    ForwardPath path{photon, RNG()};
    if (!emit(scene, photon_index, setup, path)) return;
    while (path.depth < setup.max_depth) {
        const HitRecord hit = scene.trace_ray(photon.origin, photon.direction, kMediaRayTmin, kMediaRayTmax);
        if (!hit.hit) {
            if (wrap_escaping_photon(scene, photon, path.wraps)) continue;
            escape(setup, tallies, path);
            return;
        }
        if (!surface_event(scene, setup, tallies, path, hit)) return;
    }
}

void forward_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const ForwardSetup& setup,
                          const ForwardTallies& tallies, Photon& photon) {
    ForwardPath path{photon, RNG()};
    if (!emit(scene, photon_index, setup, path)) return;
    for (int32_t b = 0; b < setup.n_bands; ++b) add(tallies.incident, b, path.energy(b));
    MediaList media = collect_enclosing_media(scene, photon.direction, photon.origin);
    int32_t crossings = 0;
    while (path.depth < setup.max_depth) {
        const float3& d = photon.direction;
        const ForwardInteraction ev = next_forward_interaction(scene, photon.origin, d, media, path.wraps, path.rng);
        switch (ev.kind) {
            case ForwardEventKind::escape:
                escape(setup, tallies, path);
                return;
            case ForwardEventKind::tile_exit:
                follow_tile_exit(scene, ev, d, photon.origin, media, path.wraps);
                break;
            case ForwardEventKind::boundary:
                if (!follow_boundary(ev, d, photon.origin, media, crossings)) return;
                break;
            case ForwardEventKind::surface:
                if (!surface_event(scene, setup, tallies, path, ev.hit)) return;
                break;
            case ForwardEventKind::scatter: {
                LeafStrike leaf;
                if (!medium_leaf(scene, ev.medium_id, d, path.rng, leaf)) return;
                absorb_in_medium(scene, setup, tallies, path, leaf, ev.event_position);
                if (!scatter_off_leaf(scene, leaf, ev.event_position, photon, path.rng, path.depth, setup.rr_depth))
                    return;
                break;
            }
        }
    }
}

}  // namespace qaro::embree
