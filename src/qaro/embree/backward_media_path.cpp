/*
 * Follows a camera path backward through a scene with vegetation volumes and tallies sunlight,
 * emission and escape at its events. Each step traces the nearest hit, finds the tile wall and,
 * inside a volume, draws a free path; whichever comes first decides between a leaf event, a
 * surface event, a boundary crossing, a wrap to the opposite wall or an escape. MediaPathState
 * carries the ray, the counters and the volume lists from step to step, while the throughput lives
 * in the thread scratch. An event tallies its direct sun and emission before sampling its
 * continuation, since sampling changes both throughput and ray. Shadow rays start from the same
 * volume list as the path.
 */
#include "embree/backward_media_path.hpp"

#include <algorithm>
#include <cmath>

#include "core/bsdf.hpp"
#include "core/leaf_normal.hpp"
#include "core/media_hotspot.hpp"
#include "core/photon_tally.hpp"
#include "embree/backward_media_emission.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/photon_scattering.hpp"
#include "embree/surface_thermal.hpp"

namespace qaro::embree {
namespace {

// During an event order already counts it while depth does not, so the first event runs with order
// 1 and depth 0. Code that treats the first event specially tests depth == 0 and must run before
// depth is raised.
struct MediaPathState {
    StraightRay ray;
    int depth = 0;      // scattering events whose continuation was sampled
    int order = 0;      // scattering events so far, the current one included
    int wraps = 0;
    int crossings = 0;  // medium boundaries crossed
    MediaList path;     // volumes the ray is inside
    MediaList view;     // every volume the camera ray was inside before its first event

    // Null from the second event on, which switches off the hotspot correction for later shadow
    // rays.
    const MediaList* tracked_view() const { return depth == 0 ? &view : nullptr; }
};

const OpticalTurbidMediumData* media_of(const SurfacePathContext& ctx) { return ctx.scene.optical_media.data(); }
int32_t media_count(const SurfacePathContext& ctx) { return static_cast<int32_t>(ctx.scene.optical_media.size()); }

// Until the first event the camera ray's length in every volume it is inside is
// recorded, for the hotspot correction.
void add_camera_length(MediaPathState& st, float length) {
    // Lengths count only before the first event; afterwards the path's direction is no longer the
    // camera's.
    if (st.depth != 0) return;
    media_list_add_length(st.path, length);
    media_list_add_shared_length(st.view, st.path, length);
}

bool wrap_through_tile(SurfacePathContext& ctx, BackwardThreadScratch& sc, MediaPathState& st) {
    const auto [distance, axis] = walks::ray_tile_exit(ctx.tracer.tile(), st.ray);
    if (axis < 0) {
        add_escape(ctx, sc, st.ray.direction, st.depth, st.order);
        return false;
    }
    // The volume list must be merged after the ray has moved, because the volumes around it are
    // those at the opposite wall. Only a camera ray before its first event also updates the view.
    // If merging fails, the path ends without a tally.
    st.ray = walks::wrapped_ray(ctx.tracer, st.ray, distance, axis);
    MediaList* tracked = st.depth == 0 ? &st.view : nullptr;
    if (!walks::merge_media_list(ctx.tracer, ctx.view, st.ray, st.path, tracked)) return false;
    ++st.wraps;
    return true;
}

// Goes on past a medium boundary; the camera ray lists every volume it enters.
bool pass_boundary(SurfacePathContext& ctx, MediaPathState& st, const HitRecord& hit, int32_t medium) {
    // The counter is raised before the test, so exactly kMaxBoundaryCrossings crossings pass and
    // the next ends the path. It covers the whole path, not one segment.
    if (++st.crossings > walks::kMaxBoundaryCrossings) return false;
    if (!walks::cross_boundary(ctx.view, st.path, medium, hit)) return false;
    const int32_t instance = hit.instance_id;
    // Being in st.path after the crossing means the volume was entered, not left. It joins the
    // view once, and stays there after the ray leaves it, so its recorded camera length is kept. A
    // failed append ends the path.
    if (st.depth == 0 && media_list_find(st.path, medium, instance) >= 0 &&
        media_list_find(st.view, medium, instance) < 0 && !media_list_append(st.view, medium, instance))
        return false;
    meet(st.ray, hit);
    return true;
}

void add_surface_sun(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediaPathState& st,
                     const MaterialData& m, const HitRecord& hit, const Frame& F, const float3& wo) {
    // With the sun below the shading plane only leaf materials go on, as they can pass light
    // through; others receive no direct sun.
    const float3 l = world_to_frame(F, ctx.sun.x, ctx.sun.y, ctx.sun.z);
    if (!(l.z > 0.0f || m.type == MaterialType::leaf)) return;
    const SunTransmittance sun =
        media_sun_transmittance(ctx, ray_leaving(hit, ctx.sun, ctx.window), st.path, st.tracked_view(),
                                -st.ray.direction);
    // The negated comparisons also reject NaN, which a plain "less than" test would let through
    // into the tally.
    if (sun.blocked || !(sun.corrected > 1e-8f) || !(std::fabs(l.z) > 0.0f)) return;
    const double cos_l = std::fabs(l.z);
    for (int b = 0; b < ctx.B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &l, ctx.S, ctx.B,
                                      hit.is_back_face, false);
        // The contribution is BSDF * throughput * sun spectrum * cosine * transmittance: 0.1 * 0.5
        // * 2 * 0.5 * 0.8 = 0.04.
        tally(ctx, sc, st.order, b, kSurface,
              static_cast<double>(f) * sc.throughput[b] * static_cast<double>(ctx.S[ctx.sun_offset + b]) * cos_l *
                  static_cast<double>(sun.corrected));
    }
}

bool surface_event(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, MediaPathState& st,
                   const HitRecord& hit) {
    ++st.order;
    const MaterialData& m = ctx.scene.materials[hit.material_id];
    const Frame F = make_frame(hit.normal);
    // d refers into st.ray, and continue_path is handed that ray itself, so uses of the arriving
    // direction belong before that call.
    const float3& d = st.ray.direction;
    const float3 wo = world_to_frame(F, -d.x, -d.y, -d.z);
    add_emission(ctx, sc, m, hit, st.order, surface_sunlit_through_media(ctx, m, hit, st.path, st.tracked_view(), -d));
    if (ctx.emission_mode == 0) add_surface_sun(ctx, sc, st, m, hit, F, wo);
    if (!continue_path(ctx, sc, rng, m, hit, F, wo, st.depth, st.ray)) return false;
    ++st.depth;
    return true;
}

// A leaf met inside a volume.
struct LeafEvent {
    float3 position;
    int32_t instance_id = -1;
    const OpticalTurbidMediumData* medium = nullptr;
    const MaterialData* material = nullptr;
    LeafNormalSample normal;
    Frame frame;
    float3 wo;
};

// The leaf can be lit from either side: the sign of wi.z is left to the BSDF and the cosine uses
// its absolute value. Only a sun exactly in the leaf's plane, or a NaN, is dropped here.
void add_leaf_sun(SurfacePathContext& ctx, BackwardThreadScratch& sc, const MediaPathState& st, const LeafEvent& e) {
    const float3 wi = world_to_frame(e.frame, ctx.sun.x, ctx.sun.y, ctx.sun.z);
    if (!(std::fabs(wi.z) > 0.0f)) return;
    const SunTransmittance sun = media_sun_transmittance(ctx, ray_from_point(e.position, ctx.sun),
                                                         st.path, st.tracked_view(), -st.ray.direction);
    if (sun.blocked || !(sun.corrected > 1e-8f)) return;
    const MaterialData& m = *e.material;
    const double cos_l = std::fabs(wi.z);
    for (int b = 0; b < ctx.B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &e.wo, &wi, ctx.S, ctx.B,
                                      e.normal.back_side, false);
        tally(ctx, sc, st.order, b, kMedium,
              static_cast<double>(f) * static_cast<double>(ctx.S[ctx.sun_offset + b]) * cos_l *
                  static_cast<double>(sun.corrected) * sc.throughput[b]);
    }
}

// Samples the continuation off the leaf; false when the path ends.
bool continue_off_leaf(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, MediaPathState& st,
                      const LeafEvent& e) {
    const MaterialData& m = *e.material;
    float u[3];
    draw_scatter_sample(rng, u);
    float3 wi;
    float pdf = 0.0f;
    // One direction serves all the bands, drawn from a band-mean density; the loop below then
    // weights each band by its own BSDF.
    sample_bsdf_band_mean(m, ctx.S, ctx.B, e.normal.back_side, u, wi, pdf);
    // Tested before the loop because pdf is its divisor; a direction in the leaf's plane would
    // also carry no weight.
    if (pdf < 1e-8f || wi.z == 0.0f || ctx.B < 1) return false;
    const bool thermal = ctx.emission_mode == 1;
    for (int b = 0; b < ctx.B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &e.wo, &wi, ctx.S, ctx.B,
                                      e.normal.back_side, thermal);
        // With f 0.2, cosine 0.5 and pdf 0.25 a band keeps 0.2 * 0.5 / 0.25 = 0.4 of its
        // throughput.
        sc.throughput[b] *= static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf);
    }
    if (!any_weight_above(sc.throughput.data(), ctx.B, static_cast<double>(1e-6f))) return false;
    // Throughputs start at 1: the roulette is relative to that.
    if (st.depth >= ctx.rr_depth && !photon_roulette(sc.throughput.data(), ctx.B, 1.0, rng)) return false;
    // The new ray starts at the leaf itself and st.path is left alone: scattering changes the
    // direction, not the volumes around the point.
    const float3 w = frame_to_world(e.frame, wi.x, wi.y, wi.z);
    st.ray = ray_from_point(e.position, normalize_float3(w.x, w.y, w.z));
    ++st.depth;
    return true;
}

bool medium_event(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, MediaPathState& st, float distance) {
    LeafEvent e;
    // Copied, not referenced, because continue_off_leaf replaces st.ray.
    const float3 d = st.ray.direction;
    // The free path is measured from the point the ray has reached, so that offset is added:
    // reached 4 and distance 1.5 put the leaf at 5.5.
    e.position = shared::straight_ray_point(st.ray, reached(st.ray) + distance);
    ++st.order;
    // Must precede the sun and emission estimates, so that the hotspot correction sees the
    // camera's full length up to this leaf.
    add_camera_length(st, distance);
    // A random number picks which of the overlapping volumes owns the leaf. A negative slot or an
    // id outside its table ends the path before anything is tallied.
    const int slot = media_list_select(st.path, media_of(ctx), media_count(ctx), d, rng.next_float());
    if (slot < 0) return false;
    const int32_t medium = st.path.medium_ids[slot];
    if (medium < 0 || medium >= media_count(ctx)) return false;
    e.medium = &ctx.scene.optical_media[medium];
    if (e.medium->material_id < 0 || static_cast<size_t>(e.medium->material_id) >= ctx.scene.materials.size())
        return false;
    e.material = &ctx.scene.materials[e.medium->material_id];
    e.instance_id = st.path.instance_ids[slot];
    e.normal = sample_leaf_normal(e.medium->leaf_angle_type, d, rng);
    e.frame = make_frame(e.normal.facing);
    e.wo = world_to_frame(e.frame, -d.x, -d.y, -d.z);
    if (ctx.emission_mode == 0) add_leaf_sun(ctx, sc, st, e);
    MediumEmissionSite site;
    site.position = e.position;
    // Emission receives the normal as drawn plus the side flag, whereas the scattering frame above
    // is built on the normal turned to face the ray.
    site.leaf_normal = e.normal.drawn;
    site.back_side = e.normal.back_side;
    site.instance_id = e.instance_id;
    site.material = e.material;
    site.path = &st.path;
    site.view = st.tracked_view();
    site.toward_sensor = -d;
    site.order = st.order;
    add_medium_emission(ctx, sc, site);
    return continue_off_leaf(ctx, sc, rng, st, e);
}

// One step of the path: a leaf before the next surface or wall, else the hit
// (boundary or surface), the wall or the sky. False when the path ends.
bool media_step(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, MediaPathState& st) {
    const HitRecord hit = ctx.trace(st.ray);
    const auto [d_tile, axis] = walks::ray_tile_exit(ctx.tracer.tile(), st.ray);
    const bool wrap_possible = st.wraps < ctx.repetitions && axis != -1;
    // A hit within the window of the wall counts as a tie: with hit 9.9995, window 0.001 and wall
    // 10, the sum 10.0005 reaches the wall. Rounding alone could otherwise decide which came
    // first.
    const bool tie = wrap_possible && hit.hit && hit.t + ctx.window >= d_tile;
    float limit = hit.hit ? hit.t : walks::kUnlimitedDistance;
    // The segment ends at the nearer of hit and wall; without a hit or a wrap left it stays
    // unlimited, so a ray in a volume can still meet a leaf.
    if (tie || (wrap_possible && !hit.hit)) limit = std::min(limit, d_tile);
    const float segment = length_to(st.ray, limit);
    if (st.path.count > 0) {
        // A random number is drawn only inside a volume, so steps through empty space leave the
        // sequence untouched. A zero sigma_total means no collision.
        const TurbidFreePathSample fp =
            media_list_free_path(st.path, media_of(ctx), media_count(ctx), st.ray.direction, rng.next_float());
        if (fp.sigma_total > 0.0f && fp.distance < segment) return medium_event(ctx, sc, rng, st, fp.distance);
    }
    // Skipped for a ray that leaves the scene, whose segment has no real end to record.
    if (hit.hit || wrap_possible) add_camera_length(st, segment);
    if (!hit.hit) {
        if (wrap_possible) return wrap_through_tile(ctx, sc, st);
        add_escape(ctx, sc, st.ray.direction, st.depth, st.order);
        return false;
    }
    const int32_t medium = walks::material_medium(ctx.view, hit.material_id);
    if (medium < 0) return surface_event(ctx, sc, rng, st, hit);
    // A boundary lying on the wall is handled by the wrap, which rebuilds the volume list there;
    // crossing it as well would change the list twice. Surfaces were handled above, so a surface
    // at the wall still scatters.
    if (tie && walks::boundary_at_wall(ctx.tracer, hit.t, d_tile)) return wrap_through_tile(ctx, sc, st);
    return pass_boundary(ctx, st, hit, medium);
}

}  // namespace

// A blocked ray returns the defaults, so callers must test blocked before using either
// transmittance. The plain value is exp(-depth), about 0.5 for a depth of 0.7; the corrected one
// also weighs the camera lengths in view.
SunTransmittance media_sun_transmittance(const SurfacePathContext& ctx, const StraightRay& ray, const MediaList& path,
                                         const MediaList* view, const float3& toward_sensor) {
    SunTransmittance out;
    const ShadowDepthResult r = walks::trace_shadow_optical_depth(ctx.tracer, ctx.view, ray, path, view);
    if (r.blocked) return out;
    out.blocked = false;
    out.plain = std::exp(-r.optical_depth);
    out.corrected = correlated_transmittance(media_of(ctx), media_count(ctx), r, view, ctx.sun, toward_sensor);
    return out;
}

// Alignment to the tile comes first, since the ray and its enclosing volumes are taken from the
// shifted origin. The throughput is not set here, so the caller must have it at 1 for the run's
// bands. max_depth limits scattering events only; boundary crossings and wraps leave depth
// unchanged and have limits of their own.
void backward_path_media(SurfacePathContext& ctx, BackwardThreadScratch& sc, RNG& rng, float3 origin,
                         float3 direction) {
    if (ctx.periodic()) align_to_tile(ctx, origin, direction);
    MediaPathState st;
    st.ray = ray_from_point(origin, direction);
    st.path = walks::collect_enclosing_media(ctx.tracer, ctx.view, st.ray);
    st.view = st.path;
    while (st.depth < ctx.max_depth)
        if (!media_step(ctx, sc, rng, st)) return;
}

}  // namespace qaro::embree
