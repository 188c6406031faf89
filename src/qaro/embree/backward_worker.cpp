// Backward worker and the surface-only sample path: optical, thermal and
// SIF-only emission, direct sun with a visible sun disc, three sky models,
// periodic tiles and a terrain-following orthographic camera.
#include <cmath>
#include <cstdint>

#include "core/shared/periodic_tile.h"
#include "core/bsdf.hpp"
#include "core/emitter.hpp"
#include "core/sampling.hpp"
#include "core/sensor.hpp"
#include "core/sky.hpp"
#include "embree/backward_media_path.hpp"
#include "embree/backward_path_steps.hpp"
#include "embree/backward_run.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/surface_thermal.hpp"

namespace qaro::embree {
void tally(SurfacePathContext& ctx, BackwardThreadScratch& sc, int order, int band, int event, double value) {
    accumulate_tally(sc.radiance.data(), ctx.request, sc.event_radiance.data(), ctx.B, order,
                     sc.order_radiance.data(), band, event, value);
}

static void reset_scratch(const SurfacePathContext& ctx, BackwardThreadScratch& sc) {
    const size_t B = static_cast<size_t>(ctx.B);
    sc.throughput.assign(B, 1.0);
    sc.radiance.assign(B, 0.0);
    if (ctx.request.event_aov) sc.event_radiance.assign(4 * B, 0.0);
    else sc.event_radiance.clear();
    if (ctx.request.scattering_order) sc.order_radiance.assign(static_cast<size_t>(ctx.request.max_output_order + 2) * B, 0.0);
    else sc.order_radiance.clear();
}

// Distance to the tile column [0, X] x [0, Y] along the ray from outside it; false when none.
static bool tile_entry(float o, float d, float size, float& a) {
    if (o > size && d < -1e-8f) a = (size - o) / d;
    else if (o < 0.0f && d > 1e-8f) a = -o / d;
    else return false;
    return a > 0.0f;
}

// Moves a camera ray by whole tiles so that it enters the periodic tile.
void align_to_tile(const SurfacePathContext& ctx, float3& origin, const float3& direction) {
    const float X = ctx.X, Y = ctx.Y;
    float rx = origin.x, ry = origin.y;
    if (origin.z > ctx.max_height && direction.z < -1e-8f) {
        const float a = -(origin.z - ctx.max_height) / direction.z;
        rx = origin.x + a * direction.x;
        ry = origin.y + a * direction.y;
    }
    if (rx > X) origin.x -= std::trunc(rx / X) * X;
    else if (rx < 0.0f) origin.x += std::trunc((X - rx) / X) * X;
    if (ry > Y) origin.y -= std::trunc(ry / Y) * Y;
    else if (ry < 0.0f) origin.y += std::trunc((Y - ry) / Y) * Y;
    float a = 0.0f, ay = 0.0f;
    const bool x_entry = tile_entry(origin.x, direction.x, X, a);
    const bool y_entry = tile_entry(origin.y, direction.y, Y, ay);
    if (x_entry && y_entry) a = std::fmax(a, ay);
    else if (!x_entry && y_entry) a = ay;
    else if (!x_entry) return;
    origin = origin + a * direction;
    origin.x = std::fmin(std::fmax(origin.x, 0.0f), X);
    origin.y = std::fmin(std::fmax(origin.y, 0.0f), Y);
}

// Starts an orthographic ray back from the terrain below its ground point, beyond the scene.
static void follow_terrain(SurfacePathContext& ctx, float3& origin, const float3& direction) {
    const float a = -origin.z / direction.z;
    const float gx = origin.x + a * direction.x, gy = origin.y + a * direction.y;
    const HitRecord h = ctx.trace(ray_from_point({gx, gy, origin.z}, {0.0f, 0.0f, -1.0f}));
    if (!h.hit) return;
    const EmbreeSceneManager& s = ctx.scene;
    const float back = terrain_backoff({s.min_x, s.min_y, s.min_height_}, {s.max_x, s.max_y, s.max_height_});
    origin = {gx - back * direction.x, gy - back * direction.y, (origin.z - h.t) - back * direction.z};
}

void add_emission(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MaterialData& m, const HitRecord& hit,
                  int c, float sunlit_probability) {
    const int g = hit.global_primitive_id;
    if (ctx.emission_mode == 2) {
        if (!ctx.sif_usable || g < 0) return;
        const std::vector<float>& sif = ctx.scene.primitive_sif_spectra;
        for (int b = 0; b < ctx.B; ++b)
            tally(ctx, sc, c, b, kEmission,
                  static_cast<double>(sif[g + static_cast<size_t>(b) * ctx.n_primitives]) * sc.throughput[b]);
    } else if (ctx.emission_mode == 1) {
        add_surface_thermal(ctx, sc, m, hit, c, sunlit_probability);
    }
}

static void add_direct_sun(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MaterialData& m, const HitRecord& hit,
                    const Frame& F, const float3& wo, int c) {
    const float3 l = world_to_frame(F, ctx.sun.x, ctx.sun.y, ctx.sun.z);
    if (!(l.z > 0.0f || m.type == MaterialType::leaf)) return;
    if (!(std::fabs(l.z) > 0.0f)) return;
    if (ctx.sun_blocked(hit)) return;
    const double cos_l = std::fabs(l.z);
    for (int b = 0; b < ctx.B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &l, ctx.S, ctx.B,
                                      hit.is_back_face, false);
        tally(ctx, sc, c, b, kSurface,
              static_cast<double>(f) * sc.throughput[b] * static_cast<double>(ctx.S[ctx.sun_offset + b]) * cos_l);
    }
}

// A ray that leaves the scene: the sun disc for a camera ray, else the sky.
void add_escape(SurfacePathContext& ctx, BackwardThreadScratch& sc, const float3& direction, int d, int c) {
    if (d == 0 && ctx.emission_mode == 0 && dot(direction, ctx.sun) >= kSunDiscCosine) {
        for (int b = 0; b < ctx.B; ++b) {
            const float disc = static_cast<float>(static_cast<double>(ctx.S[ctx.sun_offset + b]) / kSunSolidAngle);
            tally(ctx, sc, c, b, kEnvironment, static_cast<double>(disc) * sc.throughput[b]);
        }
        return;
    }
    if (ctx.emission_mode == 2) return;
    for (int b = 0; b < ctx.B; ++b)
        tally(ctx, sc, c, b, kEnvironment, evaluate_selected_sky(ctx.S, ctx.sky, direction, b) * sc.throughput[b]);
}

// Samples the continuation; false when the path ends.
bool continue_path(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, const MaterialData& m,
                   const HitRecord& hit, const Frame& F, const float3& wo, int d, StraightRay& ray) {
    const float r1 = rng.next_float(), r2 = rng.next_float(), r3 = rng.next_float();
    const float u[3] = {r3, r2, r1};
    float3 wi;
    float pdf;
    sample_bsdf(m, u, wi, pdf);
    if (pdf < 1e-8f || !(std::fabs(wi.z) > 0.0f)) return false;
    const bool thermal = ctx.emission_mode == 1;
    bool alive = false;
    for (int b = 0; b < ctx.B; ++b) {
        const float f =
            evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &wi, ctx.S, ctx.B, hit.is_back_face, thermal);
        sc.throughput[b] = static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf) *
                           sc.throughput[b];
        if (sc.throughput[b] > static_cast<double>(1e-6f)) alive = true;
    }
    if (!alive) return false;
    if (d >= ctx.rr_depth) {
        float q = 0.0f;
        for (int b = 0; b < ctx.B; ++b) q = std::fmax(q, static_cast<float>(sc.throughput[b]));
        q = std::fmin(q, 0.95f);
        if (rng.next_float() >= q) return false;
        const double inv_q = 1.0 / static_cast<double>(q);
        for (int b = 0; b < ctx.B; ++b) sc.throughput[b] *= inv_q;
    }
    const float3 w = frame_to_world(F, wi.x, wi.y, wi.z);
    ray = ray_leaving(hit, normalize_float3(w.x, w.y, w.z), ctx.window);
    return true;
}

// One surface-only path from a camera ray; its radiance lands in the scratch.
static void trace_surface_path(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, float3 origin, float3 direction) {
    if (ctx.periodic()) align_to_tile(ctx, origin, direction);
    StraightRay ray = ray_from_point(origin, direction);
    int d = 0, w = 0, c = 0;
    while (d < ctx.max_depth) {
        const HitRecord hit = ctx.trace(ray, w);
        if (!hit.hit) {
            if (w < ctx.repetitions && ctx.X > 0.0f && ctx.Y > 0.0f) {
                const auto [t, axis] = walks::ray_tile_exit(ctx.tracer.tile(), ray);
                if (axis >= 0) {
                    ray = walks::wrapped_ray(ctx.tracer, ray, t, axis);
                    ++w;
                    continue;
                }
            }
            add_escape(ctx, sc, ray.direction, d, c);
            return;
        }
        ++c;
        const MaterialData& m = ctx.scene.materials[hit.material_id];
        const Frame F = make_frame(hit.normal);
        const float3 wo = world_to_frame(F, -ray.direction.x, -ray.direction.y, -ray.direction.z);
        add_emission(ctx, sc, m, hit, c, surface_sunlit_by_occlusion(ctx, m, hit));
        if (ctx.emission_mode == 0) add_direct_sun(ctx, sc, m, hit, F, wo, c);
        if (!continue_path(ctx, sc, rng, m, hit, F, wo, d, ray)) return;
        ++d;
    }
}

static void accumulate_sample(BackwardRun& run, const BackwardThreadScratch& sc, size_t pixel) {
    const size_t B = static_cast<size_t>(run.bands);
    const size_t L = run.sum.size();
    for (size_t b = 0; b < B; ++b) {
        const size_t i = pixel * B + b;
        const double v = sc.radiance[b];
        run.sum[i] += v;
        if (!run.sum_sq.empty()) run.sum_sq[i] += v * v;
        if (!run.event_layers.empty())
            for (size_t k = 0; k < 4; ++k) run.event_layers[k * L + i] += sc.event_radiance[k * B + b];
        if (!run.order_layers.empty() && run.request.scattering_order) {
            const size_t layers = static_cast<size_t>(run.request.max_output_order + 2);
            for (size_t k = 0; k < layers; ++k) run.order_layers[k * L + i] += sc.order_radiance[k * B + b];
        }
    }
}

void backward_worker(int t, BackwardRun& run, WorkerPool& pool) {
    SurfacePathContext ctx(run);
    BackwardThreadScratch scratch;
    const EmbreeSceneManager& scene = run.scene;
    const bool media = !scene.optical_media.empty();
    const bool terrain = scene.terrain_following && scene.sensor.type == 0;
    const int W = run.width, H = run.height, N = run.workers;
    uint64_t samples = 0;
    for (int s = 0; s < run.spp; ++s) {
        for (int y = t; y < H; y += N) {
            if (pool.stopping()) return;
            for (int x = 0; x < W; ++x) {
                const uint64_t p = static_cast<uint64_t>(y) * static_cast<uint64_t>(W) + static_cast<uint64_t>(x);
                RNG rng(p + 1000003ull * static_cast<uint64_t>(s), 7919ull * static_cast<uint64_t>(s) + 1ull);
                const float u1 = rng.next_float();
                const float u2 = rng.next_float();
                float3 origin, direction;
                if (!sensor::generate_primary_ray(scene.sensor, x, y, u1, u2, origin, direction)) continue;
                if (terrain) follow_terrain(ctx, origin, direction);
                reset_scratch(ctx, scratch);
                if (media) backward_path_media(ctx, scratch, rng, origin, direction);
                else trace_surface_path(ctx, scratch, rng, origin, direction);
                accumulate_sample(run, scratch, p);
                ++samples;
            }
        }
        pool.notify([&] { run.passes_done[t].store(s + 1); });
    }
    run.samples.fetch_add(samples);
    run.ray_casts.fetch_add(ctx.ray_casts);
}

}  // namespace qaro::embree
