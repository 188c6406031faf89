#pragma once
// The life of a forward or flux photon after its emission: the walk over opaque
// surfaces (scenes without media) or through surfaces and media, with periodic
// wraps, boundary crossings and the scattering steps. The runs differ only in
// what they tally, which they pass in as callbacks:
//   escape()                              the photon leaves the scene
//   at_surface(hit, frame[, walk])        an opaque surface, before the bounce
//   at_leaf(leaf, position, walk)         a leaf inside a medium, before the bounce
// The media walk also hands its `MediaWalk` to the callbacks.
#include <cstdint>

#include "core/media_list.hpp"
#include "core/sampling.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/photon_emission.hpp"
#include "embree/photon_scattering.hpp"

namespace qaro::embree {

// A photon in flight with its generator and counters.
struct PhotonPath {
    Photon& photon;
    RNG rng;
    int32_t depth = 0;  // scattering events so far
    int32_t wraps = 0;  // periodic tile crossings so far

    explicit PhotonPath(Photon& p) : photon(p) {}
    // Energy the photon carries in band b.
    double energy(int32_t b) const { return photon.weights[b] * photon.energy; }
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
    const MediaList* first_flight_of(const PhotonPath& path) const {
        return path.depth == 0 ? &first_flight : nullptr;
    }

    // A segment of the first flight adds to the lengths of the volumes it ran in.
    void add_first_flight_length(const PhotonPath& path, float length) {
        if (path.depth == 0) media_list_add_shared_length(first_flight, media, length);
    }

    // Volumes the first flight enters join its list; beyond the list's capacity a
    // volume is not remembered and its depth counts as uncorrelated.
    void remember_first_flight_volumes(const PhotonPath& path) {
        if (path.depth != 0) return;
        for (int i = 0; i < media.count; ++i)
            if (media_list_find(first_flight, media.medium_ids[i], media.instance_ids[i]) < 0)
                media_list_append(first_flight, media.medium_ids[i], media.instance_ids[i]);
    }
};

// Emits photon `index` into the path (see emit_photon); false when none is emitted.
inline bool start_photon(const EmbreeSceneManager& scene, PhotonPath& path, int64_t index, int32_t n_bands,
                         float area_width, float area_height, double energy, float prob_sun) {
    reset_photon(path.photon);
    return emit_photon(scene, index, n_bands, path.rng, path.photon, area_width, area_height, energy, prob_sun);
}

template <typename SurfaceTally>
bool bounce_off_surface(const EmbreeSceneManager& scene, PhotonPath& path, int32_t rr_depth, const HitRecord& hit,
                        float window, SurfaceTally&& at_surface) {
    const ScatterFrame local = scatter_frame(hit.normal, path.photon.direction);
    at_surface(hit, local);
    return scatter_off_surface(scene, hit, local, path.photon, path.rng, path.depth, rr_depth, window);
}

template <typename Escape, typename SurfaceTally>
void walk_over_surfaces(const EmbreeSceneManager& scene, PhotonPath& path, int32_t max_depth, int32_t rr_depth,
                        Escape&& escape, SurfaceTally&& at_surface) {
    Photon& photon = path.photon;
    const EmbreeTracer tracer(scene);
    const float window = tracer.window();
    while (path.depth < max_depth) {
        const HitRecord hit = walks::trace_in_tile(tracer, photon.ray, walks::kUnlimitedDistance, path.wraps);
        if (!hit.hit) {
            if (wrap_escaping_photon(scene, photon, path.wraps)) continue;
            escape();
            return;
        }
        if (!bounce_off_surface(scene, path, rr_depth, hit, window, at_surface)) return;
    }
}

template <typename Escape, typename SurfaceTally, typename LeafTally>
void walk_through_media(const EmbreeSceneManager& scene, PhotonPath& path, int32_t max_depth, int32_t rr_depth,
                        Escape&& escape, SurfaceTally&& at_surface, LeafTally&& at_leaf) {
    Photon& photon = path.photon;
    const EmbreeTracer tracer(scene);
    const walks::SceneView view = scene_view(scene);
    MediaWalk walk;
    walk.media = walks::collect_enclosing_media(tracer, view, photon.ray);
    walk.first_flight = walk.media;
    const float window = view.window;
    while (path.depth < max_depth) {
        const float3& d = photon.direction;
        const walks::ForwardInteraction ev = walks::next_forward_interaction(tracer, view, photon.ray, walk.media, path.wraps, path.rng);
        if (ev.kind != walks::ForwardEventKind::escape) walk.add_first_flight_length(path, ev.event_distance);
        switch (ev.kind) {
            case walks::ForwardEventKind::escape:
                escape();
                return;
            case walks::ForwardEventKind::tile_exit:
                walks::follow_tile_exit(tracer, view, ev, photon.ray, walk.media, path.wraps);
                walk.remember_first_flight_volumes(path);
                break;
            case walks::ForwardEventKind::boundary:
                if (!walks::follow_boundary(view, ev, photon.ray, walk.media, walk.crossings)) return;
                walk.remember_first_flight_volumes(path);
                break;
            case walks::ForwardEventKind::surface: {
                const auto surface = [&](const HitRecord& hit, const ScatterFrame& local) {
                    at_surface(hit, local, walk);
                };
                if (!bounce_off_surface(scene, path, rr_depth, ev.hit, window, surface)) return;
                break;
            }
            case walks::ForwardEventKind::scatter: {
                LeafStrike leaf;
                if (!medium_leaf(scene, ev.medium_id, d, path.rng, leaf)) return;
                at_leaf(leaf, ev.event_position, walk);
                if (!scatter_off_leaf(scene, leaf, ev.event_position, photon, path.rng, path.depth, rr_depth)) return;
                break;
            }
        }
    }
}

}  // namespace qaro::embree
