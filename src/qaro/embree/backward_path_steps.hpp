#pragma once
// The per-worker context of the backward sample paths and the steps the
// surface-only path and the media-aware path share: tallies, the periodic
// start, surface emission, escape and the continuation off a surface.
#include <cstdint>

#include "core/sampling.hpp"
#include "core/sky.hpp"
#include "embree/backward_renderer.hpp"
#include "embree/backward_run.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {

enum EventClass { kSurface = 0, kMedium = 1, kEnvironment = 2, kEmission = 3 };

// Scene values the path reads, gathered once per worker.
struct SurfacePathContext {
    const EmbreeSceneManager& scene;
    EmbreeTracer tracer;
    walks::SceneView view;
    const backend::OpticalProductRequest& request;
    const float* S;
    int B;
    int max_depth, rr_depth;
    int emission_mode;
    float3 sun;
    int sun_offset;
    SkySelection sky;
    int repetitions;
    float X, Y, max_height;
    bool temperatures_usable;
    bool sif_usable;
    uint32_t n_primitives;
    float window;  // of rays leaving surfaces or re-entering the tile (core/shared/straight_ray.h)
    uint64_t ray_casts = 0;

    explicit SurfacePathContext(const BackwardRun& run)
        : scene(run.scene),
          tracer(run.scene),
          view(scene_view(run.scene)),
          request(run.request),
          S(run.scene.spectral_params.data()),
          B(run.bands),
          max_depth(run.max_depth),
          rr_depth(run.rr_depth),
          emission_mode(run.scene.emission_mode),
          sun(run.scene.emitter.direction),
          sun_offset(run.scene.emitter.spectral_offset),
          sky(run.scene.sky_selection()),
          repetitions(run.scene.repetitions),
          X(run.scene.scene_x_size),
          Y(run.scene.scene_y_size),
          max_height(run.scene.max_height_),
          temperatures_usable(run.scene.primitive_temperatures_usable()),
          sif_usable(run.scene.primitive_sif_spectra_usable(run.bands)),
          n_primitives(run.scene.n_primitives()),
          window(run.scene.surface_window()) {}

    bool periodic() const { return repetitions > 0 && X > 0.0f && Y > 0.0f; }

    // Stops at the tile wall while the path, having wrapped `wraps_done` times, may still wrap.
    HitRecord trace(const StraightRay& ray, int32_t wraps_done = INT32_MAX) {
        ++ray_casts;
        return walks::trace_in_tile(tracer, ray, 1e30f, wraps_done);
    }

    // Whether the sun is hidden from the surface of `hit`.
    bool sun_blocked(const HitRecord& hit) {
        ++ray_casts;
        return walks::sun_occluded_periodic(tracer, ray_leaving(hit, sun, window));
    }
};

void tally(SurfacePathContext& ctx, BackwardThreadScratch& sc, int order, int band, int event, double value);
// Moves a camera ray by whole tiles so that it enters the periodic tile.
void align_to_tile(const SurfacePathContext& ctx, float3& origin, const float3& direction);
// Thermal (mode 1) or SIF (mode 2) emission of a surface hit, tallied with order c;
// `sunlit_probability` weighs a material's sunlit and shaded temperatures.
void add_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MaterialData& m, const HitRecord& hit,
                  int c, float sunlit_probability);
// A ray that leaves the scene: the sun disc for a camera ray (depth d = 0), else the sky.
void add_escape(SurfacePathContext& ctx, BackwardThreadScratch& sc, const float3& direction, int d, int c);
// Samples the continuation off a surface into `ray`, which leaves the surface;
// false when the path ends.
bool continue_path(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, const MaterialData& m,
                   const HitRecord& hit, const Frame& F, const float3& wo, int d, StraightRay& ray);

}  // namespace qaro::embree
