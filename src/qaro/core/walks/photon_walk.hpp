#pragma once
// The life of a forward or flux photon, one source for the CPU renderers and
// the OptiX photon programs: its birth (generator seeded from its global index,
// sun or sky, placed above a periodic tile or around the scene's bounding
// box), and its walk over opaque surfaces (scenes without media) or through
// surfaces and media, with periodic wraps, boundary crossings and the
// scattering steps. The runs differ only in what they tally, which they pass in
// as callbacks:
//   escape()                              the photon leaves the scene
//   at_surface(hit, frame[, walk])        an opaque surface, before the bounce
//   at_leaf(leaf, position, walk)         a leaf inside a medium, before the bounce
// The walk takes its tracer as a template parameter; the photon keeps its band
// weights in the caller's storage (a vector on the CPU, the path's slice of a
// device buffer on the GPU), so nothing is allocated per photon.
#include <cmath>
#include <cstdint>

#include "core/bsdf.hpp"
#include "core/leaf_normal.hpp"
#include "core/media_list.hpp"
#include "core/photon_source.hpp"
#include "core/photon_tally.hpp"
#include "core/sampling.hpp"
#include "core/sky.hpp"
#include "core/straight_rays.hpp"
#include "core/walks/media_walk.hpp"
#include "core/walks/photon_view.hpp"
#include "core/walks/tile_walk.hpp"

namespace qaro::walks {

// Band weights kept in storage the caller owns: the vector-like face the
// photon needs (assign, size, data, index).
template <typename T>
struct BandWeights {
    T* values = nullptr;
    int32_t count = 0;

    QARO_HD void assign(int32_t n, double value) {
        count = n;
        for (int32_t b = 0; b < n; ++b) values[b] = static_cast<T>(value);
    }
    QARO_HD int32_t size() const { return count; }
    QARO_HD bool empty() const { return count == 0; }
    QARO_HD T* data() const { return values; }
    QARO_HD T& operator[](int32_t b) const { return values[b]; }
};

template <typename Weights>
struct Photon {
    Weights weights;             // per band; times `energy` it is the energy carried
    double start_weight = 1.0;   // largest weight at emission: the scale of the termination tests
    float3 origin{0.0f, 0.0f, 0.0f};
    float3 direction{0.0f, 0.0f, -1.0f};
    StraightRay ray;             // the ray in flight (from origin along direction at emission)
    double energy = 0.0;         // the run's photon energy over the chosen source's probability
    bool from_sun = true;
    bool periodic = false;
    int32_t repetitions = 0;
};

constexpr double kPhotonWeightFloor = 1e-8;
constexpr float kPhotonPdfFloor = 1e-8f;

// --- birth ---

// Puts a photon back to its state before emission, keeping the weights' storage.
template <typename Weights>
QARO_HD void reset_photon(Photon<Weights>& photon) {
    photon.weights.assign(0, 0.0);
    photon.start_weight = 1.0;
    photon.origin = {0.0f, 0.0f, 0.0f};
    photon.direction = {0.0f, 0.0f, -1.0f};
    photon.energy = 0.0;
    photon.from_sun = true;
    photon.periodic = false;
    photon.repetitions = 0;
}

QARO_HD bool view_has_sky(const PhotonView& v) {
    const SkySelection& s = v.scene.sky;
    return s.uniform >= 0 || s.tabulated >= 0 || s.parametric >= 0;
}

QARO_HD PhotonSourceGeometry source_geometry(const PhotonView& v, bool periodic, float area_width,
                                             float area_height) {
    PhotonSourceGeometry g;
    g.periodic = periodic;
    g.area_width = area_width;
    g.area_height = area_height;
    g.plane_height = v.measurement_plane;
    g.xmin = v.scene.bounds_min.x, g.xmax = v.scene.bounds_max.x;
    g.ymin = v.scene.bounds_min.y, g.ymax = v.scene.bounds_max.y;
    g.zmin = v.scene.bounds_min.z, g.zmax = v.scene.bounds_max.z;
    return g;
}

template <typename Weights>
QARO_HD bool emit_sun_photon(const PhotonView& v, const PhotonSourceGeometry& g, int32_t n_bands, RNG& rng,
                             Photon<Weights>& photon, double photon_energy, float prob_sun) {
    photon.from_sun = true;
    const float3 e = v.scene.sun_direction;
    if (e.z <= 0.0f || prob_sun <= 0.0f) return false;
    photon.direction = -e;
    const double factor = sun_photon_start(g, e, rng, photon.origin);
    const float* S = v.scene.spectral_params + v.scene.sun_spectral_offset;
    for (int32_t b = 0; b < n_bands; ++b) photon.weights[b] = static_cast<double>(S[b]) * factor;
    photon.energy = photon_energy / prob_sun;
    return true;
}

template <typename Weights>
QARO_HD bool emit_sky_photon(const PhotonView& v, const PhotonSourceGeometry& g, int32_t n_bands, RNG& rng,
                             Photon<Weights>& photon, double photon_energy, float prob_sun) {
    constexpr double kPi = 3.141592653589793;
    photon.from_sun = false;
    if (prob_sun >= 1.0f) return false;
    const double factor = sky_photon_start(g, rng, photon.origin, photon.direction);
    const float3 s = -photon.direction;
    for (int32_t b = 0; b < n_bands; ++b)
        photon.weights[b] = evaluate_selected_sky(v.scene.spectral_params, v.scene.sky, s, b) * kPi * factor;
    photon.energy = photon_energy / (1.0 - prob_sun);
    return true;
}

// Emits photon `index` (seeding `rng` from it). False when no photon is emitted
// (grazing or missing sun, empty band set, or a source of probability 0); such
// a photon still counts in the run's total and nothing of it is written.
template <typename Weights>
QARO_HD bool emit_photon(const PhotonView& v, int64_t photon_index, int32_t n_bands, RNG& rng,
                         Photon<Weights>& photon, float area_width, float area_height, double photon_energy,
                         float prob_sun) {
    if (std::fabs(v.scene.sun_direction.z) < 0.01f || n_bands <= 0) return false;
    rng = photon_rng(photon_index);
    photon.weights.assign(n_bands, 0.0);
    photon.repetitions = v.scene.tile.crossings;
    photon.periodic = tile_repeats(v.scene.tile);
    const bool sun = !view_has_sky(v) || rng.next_float() < prob_sun;
    const PhotonSourceGeometry g = source_geometry(v, photon.periodic, area_width, area_height);
    const bool emitted = sun ? emit_sun_photon(v, g, n_bands, rng, photon, photon_energy, prob_sun)
                             : emit_sky_photon(v, g, n_bands, rng, photon, photon_energy, prob_sun);
    if (!emitted) return false;
    double largest = 0.0;
    for (int32_t b = 0; b < n_bands; ++b) largest = std::fmax(largest, static_cast<double>(photon.weights[b]));
    photon.start_weight = largest > 0.0 ? largest : 1.0;
    photon.ray = ray_from_point(photon.origin, photon.direction);
    return true;
}

// --- scattering ---

// Local frame of a scattering point and the direction back along the arriving photon.
struct ScatterFrame {
    Frame frame;
    float3 wo;
};

QARO_HD ScatterFrame scatter_frame(const float3& normal, const float3& direction) {
    ScatterFrame s;
    s.frame = make_frame(normal);
    s.wo = world_to_frame(s.frame, -direction.x, -direction.y, -direction.z);
    return s;
}

// A leaf struck inside a medium: its material, the side struck and the frame on
// its normal turned toward the photon.
struct LeafStrike {
    const MaterialData* material = nullptr;
    int32_t medium_id = -1;
    bool back_side = false;
    ScatterFrame local;
};

// Cosine-weighted sample triple: three draws r1, r2, r3 handed over as (r3, r2, r1).
QARO_HD void draw_scatter_sample(RNG& rng, float u[3]) {
    const float r1 = rng.next_float();
    const float r2 = rng.next_float();
    const float r3 = rng.next_float();
    u[0] = r3, u[1] = r2, u[2] = r1;
}

QARO_HD float3 world_direction(const Frame& f, const float3& local) {
    const float3 w = frame_to_world(f, local.x, local.y, local.z);
    return normalize_float3(w.x, w.y, w.z);
}

// Both tests are relative to the photon's starting weight, so they do not
// depend on the units of the source spectra.
template <typename Weights>
QARO_HD bool continue_after_weights(Photon<Weights>& photon, RNG& rng, int32_t depth, int32_t rr_depth) {
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    if (!any_weight_above(photon.weights.data(), B, kPhotonWeightFloor * photon.start_weight)) return false;
    if (depth >= rr_depth && !photon_roulette(photon.weights.data(), B, photon.start_weight, rng)) return false;
    return true;
}

// Validates the medium and its leaf material and samples the leaf normal;
// false when the medium or its material is not usable (the photon ends).
QARO_HD bool medium_leaf(const PhotonView& v, int32_t medium_id, const float3& direction, RNG& rng,
                         LeafStrike& leaf) {
    if (medium_id < 0 || medium_id >= v.scene.media_count) return false;
    const OpticalTurbidMediumData& m = v.scene.media[medium_id];
    if (m.material_id < 0 || m.material_id >= v.scene.material_count) return false;
    const LeafNormalSample n = sample_leaf_normal(m.leaf_angle_type, direction, rng);
    leaf.material = &v.scene.materials[m.material_id];
    leaf.medium_id = medium_id;
    leaf.back_side = n.back_side;
    leaf.local = scatter_frame(n.facing, direction);
    return true;
}

// Samples the next direction off an opaque surface, updates the weights with
// the BSDF and Russian roulette, starts the photon's ray off the surface and
// counts the depth. False when the photon ends.
template <typename Weights>
QARO_HD bool scatter_off_surface(const PhotonView& v, const backend::RayHit& hit, const ScatterFrame& local,
                                 Photon<Weights>& photon, RNG& rng, int32_t& depth, int32_t rr_depth) {
    const MaterialData& material = v.scene.materials[hit.material_id];
    float u[3];
    draw_scatter_sample(rng, u);
    float3 wi;
    float pdf = 0.0f;
    sample_bsdf(material, u, wi, pdf);
    if (pdf < kPhotonPdfFloor) return false;
    const float* S = v.scene.spectral_params;
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    for (int32_t b = 0; b < B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(material.type), material.spectral_offset, b, &local.wo, &wi, S,
                                      B, hit.is_back_face, false);
        photon.weights[b] = photon.weights[b] * static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) /
                            static_cast<double>(pdf);
    }
    if (!continue_after_weights(photon, rng, depth, rr_depth)) return false;
    photon.direction = world_direction(local.frame, wi);
    photon.ray = ray_leaving(hit, photon.direction, v.scene.window);
    ++depth;
    return true;
}

// The same off a leaf inside a medium, with the reflect/transmit choice from
// the band-averaged spectra; the photon's next ray starts at the event.
template <typename Weights>
QARO_HD bool scatter_off_leaf(const PhotonView& v, const LeafStrike& leaf, const float3& event_position,
                              Photon<Weights>& photon, RNG& rng, int32_t& depth, int32_t rr_depth) {
    const MaterialData& material = *leaf.material;
    const float* S = v.scene.spectral_params;
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    float u[3];
    draw_scatter_sample(rng, u);
    float3 wi;
    float pdf = 0.0f;
    sample_bsdf_band_mean(material, S, B, leaf.back_side, u, wi, pdf);
    if (pdf < kPhotonPdfFloor || wi.z == 0.0f) return false;
    for (int32_t b = 0; b < B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(material.type), material.spectral_offset, b, &leaf.local.wo,
                                      &wi, S, B, leaf.back_side, false);
        photon.weights[b] *= static_cast<double>(f * std::fabs(wi.z) / pdf);
    }
    if (!continue_after_weights(photon, rng, depth, rr_depth)) return false;
    photon.direction = world_direction(leaf.local.frame, wi);
    photon.ray = ray_from_point(event_position, photon.direction);
    ++depth;
    return true;
}

// A photon of a periodic scene that leaves the tile without a hit re-enters
// through the opposite wall while its wraps last; false when it escapes.
template <typename Tracer, typename Weights>
QARO_HD bool wrap_escaping_photon(const Tracer& tr, Photon<Weights>& photon, int32_t& wraps) {
    if (!photon.periodic || wraps >= photon.repetitions) return false;
    TileWrap wrap;
    if (!next_tile_wrap(tr, photon.ray, wraps, wrap)) return false;
    photon.ray = wrap.ray;
    ++wraps;
    return true;
}

// --- the walk ---

// A photon in flight with its generator and counters.
template <typename Weights>
struct PhotonPath {
    Photon<Weights>& photon;
    RNG rng;
    int32_t depth = 0;  // scattering events so far
    int32_t wraps = 0;  // periodic tile crossings so far

    QARO_HD explicit PhotonPath(Photon<Weights>& p) : photon(p) {}
    // Energy the photon carries in band b.
    QARO_HD double energy(int32_t b) const { return photon.weights[b] * photon.energy; }
};

// Where a photon is among the vegetation volumes. Until its first scattering
// event the walk also keeps every volume the photon has been inside with the
// length it travelled there: a view ray leaving that first event runs back
// through the same gaps near the retro-direction (hotspot).
struct MediaWalk {
    MediaList media;         // volumes the photon is inside
    MediaList first_flight;  // volumes of the flight before the first event, with its lengths in them
    int32_t crossings = 0;   // medium boundaries crossed

    // The first-flight list while it is still growing (depth 0), else null.
    template <typename Path>
    QARO_HD const MediaList* first_flight_of(const Path& path) const {
        return path.depth == 0 ? &first_flight : nullptr;
    }

    // A segment of the first flight adds to the lengths of the volumes it ran in.
    template <typename Path>
    QARO_HD void add_first_flight_length(const Path& path, float length) {
        if (path.depth == 0) media_list_add_shared_length(first_flight, media, length);
    }

    // Volumes the first flight enters join its list; beyond the list's capacity a
    // volume is not remembered and its depth counts as uncorrelated.
    template <typename Path>
    QARO_HD void remember_first_flight_volumes(const Path& path) {
        if (path.depth != 0) return;
        for (int i = 0; i < media.count; ++i)
            if (media_list_find(first_flight, media.medium_ids[i], media.instance_ids[i]) < 0)
                media_list_append(first_flight, media.medium_ids[i], media.instance_ids[i]);
    }
};

// Emits photon `index` into the path (see emit_photon); false when none is emitted.
template <typename Weights>
QARO_HD bool start_photon(const PhotonView& v, PhotonPath<Weights>& path, int64_t index, int32_t n_bands,
                          float area_width, float area_height, double energy, float prob_sun) {
    reset_photon(path.photon);
    return emit_photon(v, index, n_bands, path.rng, path.photon, area_width, area_height, energy, prob_sun);
}

template <typename Weights, typename SurfaceTally>
QARO_HD bool bounce_off_surface(const PhotonView& v, PhotonPath<Weights>& path, int32_t rr_depth,
                                const backend::RayHit& hit, SurfaceTally&& at_surface) {
    const ScatterFrame local = scatter_frame(hit.normal, path.photon.direction);
    at_surface(hit, local);
    return scatter_off_surface(v, hit, local, path.photon, path.rng, path.depth, rr_depth);
}

template <typename Tracer, typename Weights, typename Escape, typename SurfaceTally>
QARO_HD void walk_over_surfaces(const Tracer& tr, const PhotonView& v, PhotonPath<Weights>& path, int32_t max_depth,
                                int32_t rr_depth, Escape&& escape, SurfaceTally&& at_surface) {
    Photon<Weights>& photon = path.photon;
    while (path.depth < max_depth) {
        // Past the scene's heights it escapes at once, as it would after
        // wrapping through every tile its repetitions allow (ray_clears_scene).
        if (ray_clears_scene(v.scene, photon.ray)) {
            escape();
            return;
        }
        const backend::RayHit hit = trace_in_tile(tr, photon.ray, kUnlimitedDistance, path.wraps);
        if (!hit.hit) {
            if (wrap_escaping_photon(tr, photon, path.wraps)) continue;
            escape();
            return;
        }
        if (!bounce_off_surface(v, path, rr_depth, hit, at_surface)) return;
    }
}

template <typename Tracer, typename Weights, typename Escape, typename SurfaceTally, typename LeafTally>
QARO_HD void walk_through_media(const Tracer& tr, const PhotonView& v, PhotonPath<Weights>& path, int32_t max_depth,
                                int32_t rr_depth, Escape&& escape, SurfaceTally&& at_surface, LeafTally&& at_leaf) {
    Photon<Weights>& photon = path.photon;
    MediaWalk walk;
    walk.media = collect_enclosing_media(tr, v.scene, photon.ray);
    walk.first_flight = walk.media;
    while (path.depth < max_depth) {
        if (walk.media.count == 0 && ray_clears_scene(v.scene, photon.ray)) {
            escape();
            return;
        }
        const float3 d = photon.direction;
        const ForwardInteraction ev =
            next_forward_interaction(tr, v.scene, photon.ray, walk.media, path.wraps, path.rng);
        if (ev.kind != ForwardEventKind::escape) walk.add_first_flight_length(path, ev.event_distance);
        switch (ev.kind) {
            case ForwardEventKind::escape:
                escape();
                return;
            case ForwardEventKind::tile_exit:
                follow_tile_exit(tr, v.scene, ev, photon.ray, walk.media, path.wraps);
                walk.remember_first_flight_volumes(path);
                break;
            case ForwardEventKind::boundary:
                if (!follow_boundary(v.scene, ev, photon.ray, walk.media, walk.crossings)) return;
                walk.remember_first_flight_volumes(path);
                break;
            case ForwardEventKind::surface: {
                const auto surface = [&](const backend::RayHit& hit, const ScatterFrame& local) {
                    at_surface(hit, local, walk);
                };
                if (!bounce_off_surface(v, path, rr_depth, ev.hit, surface)) return;
                break;
            }
            case ForwardEventKind::scatter: {
                LeafStrike leaf;
                if (!medium_leaf(v, ev.medium_id, d, path.rng, leaf)) return;
                at_leaf(leaf, ev.event_position, walk);
                if (!scatter_off_leaf(v, leaf, ev.event_position, photon, path.rng, path.depth, rr_depth)) return;
                break;
            }
        }
    }
}

}  // namespace qaro::walks
