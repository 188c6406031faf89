#include "embree/flux_transport.hpp"

#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/sensor.hpp"
#include "embree/media_traversal.hpp"
#include "embree/photon_scattering.hpp"

namespace qaro::embree {
namespace {

// A photon in flight with its column bookkeeping.
struct FluxPath {
    Photon& photon;
    RNG rng;
    int32_t depth = 0;
    int32_t recorded = 0;  // column arrivals recorded
    int32_t prev = -1;     // column of the last interaction, -1 none or outside the grid
    int32_t wraps = 0;

    double energy(int32_t b) const { return photon.weights[b] * photon.energy; }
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

int64_t triangle_index(const EmbreeSceneManager& scene, const FluxTallies& t, const HitRecord& hit) {
    if (t.absorbed_triangle == nullptr || t.primitive_offsets == nullptr) return -1;
    if (hit.instance_id < 0 || static_cast<size_t>(hit.instance_id) >= scene.instances.size()) return -1;
    const int64_t g = static_cast<int64_t>(t.primitive_offsets[hit.instance_id]) + hit.primitive_id;
    return (g >= 0 && g < t.n_prims) ? g : -1;
}

// Absorption at an opaque surface; instance 0 is the terrain.
void absorb_at_surface(const EmbreeSceneManager& scene, const FluxSetup& s, const FluxTallies& t,
                       const FluxPath& path, const HitRecord& hit) {
    const MaterialData& m = scene.materials[hit.material_id];
    const float* S = scene.spectral_params.data();
    const int32_t type = static_cast<int32_t>(m.type);
    if (hit.instance_id == 0) {
        for (int32_t b = 0; b < s.n_bands; ++b)
            add(t.terrain, b, absorbed_fraction(type, m.spectral_offset, S, s.n_bands, b, hit.is_back_face) *
                                  path.energy(b));
        return;
    }
    const int32_t c = grid_cell(s, hit.position);
    if (c < 0) return;
    double* by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
    const int64_t g = triangle_index(scene, t, hit);
    const int64_t B = s.n_bands;
    for (int32_t b = 0; b < s.n_bands; ++b) {
        const double v =
            absorbed_fraction(type, m.spectral_offset, S, s.n_bands, b, hit.is_back_face) * path.energy(b);
        add(t.absorbed, c * B + b, v);
        add(by_source, c * B + b, v);
        if (g >= 0) add(t.absorbed_triangle, g * B + b, v);
    }
}

void absorb_in_medium(const EmbreeSceneManager& scene, const FluxSetup& s, const FluxTallies& t,
                      const FluxPath& path, const LeafStrike& leaf, const float3& p) {
    const int32_t c = grid_cell(s, p);
    if (c < 0) return;
    const MaterialData& m = *leaf.material;
    const float* S = scene.spectral_params.data();
    double* by_source = path.photon.from_sun ? t.absorbed_sun : t.absorbed_sky;
    const int64_t B = s.n_bands;
    for (int32_t b = 0; b < s.n_bands; ++b) {
        const double v = absorbed_fraction(static_cast<int32_t>(m.type), m.spectral_offset, S, s.n_bands, b,
                                           leaf.back_side) *
                         path.energy(b);
        add(t.absorbed, c * B + b, v);
        add(by_source, c * B + b, v);
        add(t.absorbed_medium, leaf.medium_id * B + b, v);
    }
}

bool emit(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& s, FluxPath& path) {
    reset_photon(path.photon);
    return emit_photon(scene, photon_index, s.n_bands, path.rng, path.photon, s.cx * static_cast<float>(s.nx),
                       s.cy * static_cast<float>(s.ny), s.energy, s.prob_sun);
}

bool surface_interaction(const EmbreeSceneManager& scene, const FluxSetup& s, FluxPath& path,
                         const HitRecord& hit) {
    const ScatterFrame local = scatter_frame(hit.normal, path.photon.direction);
    return scatter_off_surface(scene, hit, local, path.photon, path.rng, path.depth, s.rr_depth);
}

}  // namespace

void flux_photon_surface(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                         const FluxTallies& tallies, Photon& photon) {
    FluxPath path{photon, RNG()};
    if (!emit(scene, photon_index, setup, path)) return;
    while (path.depth < setup.max_depth) {
        const HitRecord hit = scene.trace_ray(photon.origin, photon.direction, kMediaRayTmin, kMediaRayTmax);
        if (!hit.hit) {
            if (wrap_escaping_photon(scene, photon, path.wraps)) continue;
            escape(setup, tallies, path);
            return;
        }
        record_column(setup, tallies, path, hit.position);
        if (!surface_interaction(scene, setup, path, hit)) return;
    }
}

void flux_photon_media(const EmbreeSceneManager& scene, int64_t photon_index, const FluxSetup& setup,
                       const FluxTallies& tallies, Photon& photon) {
    FluxPath path{photon, RNG()};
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
                record_column(setup, tallies, path, ev.hit.position);
                absorb_at_surface(scene, setup, tallies, path, ev.hit);
                if (!surface_interaction(scene, setup, path, ev.hit)) return;
                break;
            case ForwardEventKind::scatter: {
                LeafStrike leaf;
                if (!medium_leaf(scene, ev.medium_id, d, path.rng, leaf)) return;
                record_column(setup, tallies, path, ev.event_position);
                absorb_in_medium(scene, setup, tallies, path, leaf, ev.event_position);
                if (!scatter_off_leaf(scene, leaf, ev.event_position, photon, path.rng, path.depth, setup.rr_depth))
                    return;
                break;
            }
        }
    }
}

}  // namespace qaro::embree
