#pragma once
// The camera path: one sample of a pixel traced back from the sensor through
// surfaces (this file) or, when the scene holds optical turbid media, through
// vegetation volumes too (camera_media_path.hpp). Optical, thermal and SIF-only
// emission, direct sun with a visible sun disc, three sky models, periodic tiles
// and a terrain-following orthographic camera.
//
// A walk is a CameraWalk over four types:
//   Tracer  the tracer of core/walks/tracer.hpp, with the tile walk's queries;
//   Rng     the random stream (qaro::RNG): next_float(), seed(state, sequence);
//   Tally   the sample's sink: `throughput` (B values of any floating type),
//           add(order, band, event, value), count_ray_cast(RayKind);
//   Fields  resident observation fields of the volumes' leaves:
//           find(instance, kind) -> handle (null for none) and
//           value(handle, instance, position, leaf normal, band, back side).
// The same draws in the same order on every caller: a pixel's sample s is
// seeded from (pixel, s) alone.
#include <cstdint>

#include "core/bsdf.hpp"
#include "core/emitter.hpp"
#include "core/sampling.hpp"
#include "core/sensor.hpp"
#include "core/shared/leaf_emission_formulas.h"
#include "core/sky.hpp"
#include "core/straight_rays.hpp"
#include "core/walks/camera_view.hpp"
#include "core/walks/tile_walk.hpp"

namespace qaro::walks {

enum CameraEvent : int { kSurfaceEvent = 0, kMediumEvent = 1, kEnvironmentEvent = 2, kEmissionEvent = 3 };

// What a ray cast is for, as the tally counts it: from the camera (depth 0),
// from a scattering (depth 1 on), toward the sun.
enum RayKind : int { kCameraRay = 0, kBounceRay = 1, kSunRay = 2 };

// A trace that may not stop at the tile wall.
constexpr int32_t kNoTileWrap = 0x7FFFFFFF;

template <typename Tracer, typename Rng, typename Tally, typename Fields>
struct CameraWalk {
    const Tracer& tracer;
    const CameraView& view;
    Rng& rng;
    Tally& tally;
    Fields& fields;
};

template <typename W>
QARO_HD backend::RayHit camera_trace(W& w, const StraightRay& ray, int depth, int32_t wraps_done = kNoTileWrap) {
    w.tally.count_ray_cast(depth == 0 ? kCameraRay : kBounceRay);
    return trace_in_tile(w.tracer, ray, 1e30f, wraps_done);
}

// Whether a ray of the path has risen above every surface of the scene: past
// any wall it meets nothing more, so it leaves there rather than spend the
// tile's crossings.
template <typename W>
QARO_HD bool camera_ray_risen(const W& w, const StraightRay& ray) {
    return ray_risen_above(ray, w.view.scene.bounds_max.z, w.view.scene.window);
}

// Whether the sun is hidden from the surface of `hit` (periodic copies included).
template <typename W>
QARO_HD bool camera_sun_blocked(W& w, const backend::RayHit& hit) {
    w.tally.count_ray_cast(kSunRay);
    return sun_occluded_periodic(w.tracer, ray_leaving(hit, w.view.scene.sun_direction, w.view.scene.window),
                                 w.view.scene.bounds_max.z);
}

// Three draws r1, r2, r3 handed to the BSDF sampler as (r3, r2, r1).
template <typename Rng>
QARO_HD void camera_scatter_sample(Rng& rng, float u[3]) {
    const float r1 = rng.next_float(), r2 = rng.next_float(), r3 = rng.next_float();
    u[0] = r3, u[1] = r2, u[2] = r1;
}

// Distance to the tile column [0, size] along one axis from outside it; false when none.
QARO_HD bool tile_column_entry(float o, float d, float size, float& a) {
    if (o > size && d < -1e-8f) a = (size - o) / d;
    else if (o < 0.0f && d > 1e-8f) a = -o / d;
    else return false;
    return a > 0.0f;
}

// Moves a camera ray by whole tiles so that it enters the periodic tile.
QARO_HD void align_to_tile(const PeriodicTile& tile, float max_height, float3& origin, const float3& direction) {
    const float X = tile.x_size, Y = tile.y_size;
    float rx = origin.x, ry = origin.y;
    if (origin.z > max_height && direction.z < -1e-8f) {
        const float a = -(origin.z - max_height) / direction.z;
        rx = origin.x + a * direction.x;
        ry = origin.y + a * direction.y;
    }
    if (rx > X) origin.x -= std::trunc(rx / X) * X;
    else if (rx < 0.0f) origin.x += std::trunc((X - rx) / X) * X;
    if (ry > Y) origin.y -= std::trunc(ry / Y) * Y;
    else if (ry < 0.0f) origin.y += std::trunc((Y - ry) / Y) * Y;
    float a = 0.0f, ay = 0.0f;
    const bool x_entry = tile_column_entry(origin.x, direction.x, X, a);
    const bool y_entry = tile_column_entry(origin.y, direction.y, Y, ay);
    if (x_entry && y_entry) a = std::fmax(a, ay);
    else if (!x_entry && y_entry) a = ay;
    else if (!x_entry) return;
    origin = origin + a * direction;
    origin.x = std::fmin(std::fmax(origin.x, 0.0f), X);
    origin.y = std::fmin(std::fmax(origin.y, 0.0f), Y);
}

// Starts an orthographic ray back from the terrain below its ground point, beyond the scene.
template <typename W>
QARO_HD void follow_terrain(W& w, float3& origin, const float3& direction) {
    const float a = -origin.z / direction.z;
    const float gx = origin.x + a * direction.x, gy = origin.y + a * direction.y;
    const backend::RayHit h = camera_trace(w, ray_from_point({gx, gy, origin.z}, {0.0f, 0.0f, -1.0f}), 0);
    if (!h.hit) return;
    const float back = w.view.terrain_backoff;
    origin = {gx - back * direction.x, gy - back * direction.y, (origin.z - h.t) - back * direction.z};
}

// Thermal emission of a surface hit, tallied with order c; `sunlit_probability`
// weighs a material's sunlit and shaded temperatures.
template <typename W>
QARO_HD void add_surface_thermal(W& w, const MaterialData& m, const backend::RayHit& hit, int c,
                                 float sunlit_probability) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const int g = hit.global_primitive_id;
    const bool per_primitive = v.primitive_temperatures != nullptr && g >= 0;
    const shared::LeafThermalState t =
        shared::surface_thermal(per_primitive, per_primitive ? v.primitive_temperatures[g] : 0.0f, m.params[2],
                                m.params[3], m.params[4], sunlit_probability);
    if (!(t.sunlit > 0.0f)) return;
    for (int b = 0; b < sv.band_count; ++b) {
        // A band without a wavelength (allowed in media scenes) emits nothing.
        const float lambda = v.band_wavelengths.value_or(b, 0.0f);
        const float emissivity = sv.spectral_params[m.spectral_offset + b];
        const float sunlit = planck_radiance(lambda, t.sunlit);
        const float shaded = t.shaded == t.sunlit ? sunlit : planck_radiance(lambda, t.shaded);
        const float radiance = shared::leaf_thermal_radiance(sunlit, shaded, t.sunlit_probability, emissivity);
        w.tally.add(c, b, kEmissionEvent, static_cast<double>(radiance) * w.tally.throughput[b]);
    }
}

// Whether the hit's emission depends on its sun exposure (thermal mode, no
// per-primitive temperature, the material's sunlit and shaded temperatures set).
QARO_HD bool surface_emission_needs_sun(const CameraView& v, const MaterialData& m, const backend::RayHit& hit) {
    if (v.emission_mode != 1) return false;
    if (v.primitive_temperatures != nullptr && hit.global_primitive_id >= 0) return false;
    return shared::sunlit_and_shaded_set(m.params[3], m.params[4]);
}

// Thermal (mode 1) or SIF (mode 2) emission of a surface hit, tallied with order c.
template <typename W>
QARO_HD void add_surface_emission(W& w, const MaterialData& m, const backend::RayHit& hit, int c,
                                  float sunlit_probability) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const int g = hit.global_primitive_id;
    if (v.emission_mode == 2) {
        if (v.primitive_sif_spectra == nullptr || g < 0) return;
        for (int b = 0; b < sv.band_count; ++b)
            w.tally.add(c, b, kEmissionEvent,
                        static_cast<double>(v.primitive_sif_spectra[static_cast<uint64_t>(g) +
                                                                    static_cast<uint64_t>(b) * v.n_primitives]) *
                            w.tally.throughput[b]);
    } else if (v.emission_mode == 1) {
        add_surface_thermal(w, m, hit, c, sunlit_probability);
    }
}

// A ray that leaves the scene: the sun disc for a camera ray (depth d = 0), else the sky.
template <typename W>
QARO_HD void add_escape(W& w, const float3& direction, int d, int c) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    if (d == 0 && v.emission_mode == 0 && dot(direction, sv.sun_direction) >= kSunDiscCosine) {
        for (int b = 0; b < sv.band_count; ++b) {
            const float disc = static_cast<float>(static_cast<double>(sv.spectral_params[sv.sun_spectral_offset + b]) / kSunSolidAngle);
            w.tally.add(c, b, kEnvironmentEvent, static_cast<double>(disc) * w.tally.throughput[b]);
        }
        return;
    }
    if (v.emission_mode == 2) return;
    for (int b = 0; b < sv.band_count; ++b)
        w.tally.add(c, b, kEnvironmentEvent, evaluate_selected_sky(sv.spectral_params, sv.sky, direction, b) * w.tally.throughput[b]);
}

// Samples the continuation off a surface into `ray`, which leaves the surface;
// false when the path ends.
template <typename W>
QARO_HD bool continue_path(W& w, const MaterialData& m, const backend::RayHit& hit, const Frame& F, const float3& wo,
                           int d, StraightRay& ray) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    auto* tp = w.tally.throughput;
    float u[3];
    camera_scatter_sample(w.rng, u);
    const bool thermal = v.emission_mode == 1;
    float3 wi;
    float pdf;
    sample_surface_bsdf(m, sv.spectral_params, sv.band_count, thermal, u, wi, pdf);
    if (pdf < 1e-8f || !(std::fabs(wi.z) > 0.0f)) return false;
    bool alive = false;
    for (int b = 0; b < sv.band_count; ++b) {
        const float f =
            evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &wi, sv.spectral_params, sv.band_count, hit.is_back_face, thermal);
        tp[b] = static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf) * tp[b];
        if (tp[b] > static_cast<double>(1e-6f)) alive = true;
    }
    if (!alive) return false;
    if (d >= v.rr_depth) {
        // q stays a number (it starts at 0) and ends above 1e-6 (a band is alive):
        // no NaN pair, and a tie of signed zeros cannot reach the result.
        float q = 0.0f;
        for (int b = 0; b < sv.band_count; ++b) q = fmax_ieee(q, static_cast<float>(tp[b]));
        q = fmin_ieee(q, 0.95f);
        if (w.rng.next_float() >= q) return false;
        const double inv_q = 1.0 / static_cast<double>(q);
        for (int b = 0; b < sv.band_count; ++b) tp[b] *= inv_q;
    }
    const float3 dir = frame_to_world(F, wi.x, wi.y, wi.z);
    ray = ray_leaving(hit, normalize_float3(dir.x, dir.y, dir.z), sv.window);
    return true;
}

// Direction `d` in the frame F of a hit on material m, for evaluate_bsdf: only
// RPV reads a direction's x and y; the others read its cosine z alone, and
// their x and y stay 0.
QARO_HD_ALWAYS float3 bsdf_direction(const Frame& F, const MaterialData& m, const float3& d) {
    if (m.type == MaterialType::rpv) return world_to_frame(F, d.x, d.y, d.z);
    return {0.0f, 0.0f, world_to_frame_z(F, d.x, d.y, d.z)};
}

template <typename W>
QARO_HD void add_direct_sun(W& w, const MaterialData& m, const backend::RayHit& hit, const Frame& F, const float3& wo,
                            int c) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const float3 l = bsdf_direction(F, m, sv.sun_direction);
    if (!(l.z > 0.0f || m.type == MaterialType::leaf)) return;
    if (!(std::fabs(l.z) > 0.0f)) return;
    if (camera_sun_blocked(w, hit)) return;
    const double cos_l = std::fabs(l.z);
    for (int b = 0; b < sv.band_count; ++b) {
        const float f =
            evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &l, sv.spectral_params, sv.band_count, hit.is_back_face, false);
        w.tally.add(c, b, kSurfaceEvent,
                    static_cast<double>(f) * w.tally.throughput[b] * static_cast<double>(sv.spectral_params[sv.sun_spectral_offset + b]) * cos_l);
    }
}

// Sunlit probability of a surface hit in a scene without media: 1 unless an
// opaque surface blocks the sun; 0 when not needed.
template <typename W>
QARO_HD float surface_sunlit_by_occlusion(W& w, const MaterialData& m, const backend::RayHit& hit) {
    if (!surface_emission_needs_sun(w.view, m, hit)) return 0.0f;
    return camera_sun_blocked(w, hit) ? 0.0f : 1.0f;
}

// The first ray of a camera path from the camera ray (origin, direction):
// moved by whole tiles into the periodic tile when the scene repeats.
template <typename W>
QARO_HD StraightRay first_camera_ray(const W& w, float3 origin, float3 direction) {
    const PeriodicTile tile = w.tracer.tile();
    if (tile_repeats(tile)) align_to_tile(tile, w.view.max_height, origin, direction);
    return ray_from_point(origin, direction);
}

// The first hit a caller traced for a path, counted as its camera ray; the
// path traces from then on.
template <typename W>
QARO_HD backend::RayHit given_first_hit(W& w, const backend::RayHit*& first_hit) {
    w.tally.count_ray_cast(kCameraRay);
    const backend::RayHit* given = first_hit;
    first_hit = nullptr;
    return *given;
}

// One surface-only path from its first ray into the tally. `first_hit`, when
// given, is what the path's first trace, camera_trace(w, ray, 0, 0), gives for
// `ray` (a caller that traced many camera rays at once); else it is traced here.
template <typename W>
QARO_HD void trace_surface_path_from(W& w, StraightRay ray, const backend::RayHit* first_hit) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    int d = 0, wraps = 0, c = 0;
    while (d < v.max_depth) {
        // Built in place: a copy of the traced record, just written field by
        // field, would stall on reading it back whole.
        const backend::RayHit hit = first_hit != nullptr ? given_first_hit(w, first_hit) : camera_trace(w, ray, d, wraps);
        if (!hit.hit) {
            TileWrap wrap;
            if (!camera_ray_risen(w, ray) && next_tile_wrap(w.tracer, ray, wraps, wrap)) {
                ray = wrap.ray;
                ++wraps;
                continue;
            }
            add_escape(w, ray.direction, d, c);
            return;
        }
        ++c;
        const MaterialData& m = sv.materials[hit.material_id];
        const Frame F = make_frame(hit.normal);
        const float3 wo = bsdf_direction(F, m, -ray.direction);
        add_surface_emission(w, m, hit, c, surface_sunlit_by_occlusion(w, m, hit));
        if (v.emission_mode == 0) add_direct_sun(w, m, hit, F, wo, c);
        if (!continue_path(w, m, hit, F, wo, d, ray)) return;
        ++d;
    }
}

// One surface-only path from a camera ray into the tally.
template <typename W>
QARO_HD void trace_surface_path(W& w, const float3& origin, const float3& direction) {
    trace_surface_path_from(w, first_camera_ray(w, origin, direction), nullptr);
}

// Seeds the stream of sample s of pixel p = y W + x and makes its camera ray
// (terrain-following when the view asks for it); false when the pixel has none.
template <typename W>
QARO_HD bool start_camera_ray(W& w, const SensorData& sensor, int32_t x, int32_t y, uint64_t p, uint64_t s,
                              float3& origin, float3& direction) {
    w.rng.seed(p + 1000003ull * s, 7919ull * s + 1ull);
    const float u1 = w.rng.next_float();
    const float u2 = w.rng.next_float();
    if (!sensor::generate_primary_ray(sensor, x, y, u1, u2, origin, direction)) return false;
    if (w.view.terrain_following && sensor.type == 0) follow_terrain(w, origin, direction);
    return true;
}

}  // namespace qaro::walks
