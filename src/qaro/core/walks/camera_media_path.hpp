#pragma once
// The camera path through scenes with optical turbid media: free paths between
// leaves inside vegetation volumes, leaf normals from the volumes' leaf-angle
// distributions, boundary crossings and periodic wraps, with the direct sun of
// every scattering event attenuated by the media along the shadow ray
// (hotspot-corrected at the first event), and the leaves' thermal and SIF emission.
#include <cstdint>

#include "core/leaf_normal.hpp"
#include "core/media_emission.hpp"
#include "core/media_hotspot.hpp"
#include "core/media_list.hpp"
#include "core/photon_tally.hpp"
#include "core/walks/camera_path.hpp"
#include "core/walks/media_walk.hpp"

namespace qaro::walks {

// Sun transmittance from a scattering point: the plain exp(-tau) of the shadow
// ray, and the hotspot-corrected value (equal to it beyond the first event).
struct SunTransmittance {
    bool blocked = true;
    float plain = 0.0f;
    float corrected = 0.0f;
};

// `ray` is the shadow ray toward the sun; `view` the camera ray's volume list at
// the first event, else null; `toward_sensor` the unit direction back along the
// arriving ray.
template <typename W>
QARO_HD SunTransmittance media_sun_transmittance(W& w, const StraightRay& ray, const MediaList& path,
                                                 const MediaList* view, const float3& toward_sensor) {
    SunTransmittance out;
    const ShadowDepthResult r = trace_shadow_optical_depth(w.tracer, w.view.scene, ray, path, view);
    if (r.blocked) return out;
    out.blocked = false;
    out.plain = std::exp(-r.optical_depth);
    out.corrected =
        correlated_transmittance(w.view.scene.media, w.view.scene.media_count, r, view, w.view.scene.sun_direction, toward_sensor);
    return out;
}

// Sunlit probability of a surface hit in a media scene: the sun's transmittance
// through the volumes (a volume's boundary is no obstacle; an opaque surface
// is); 0 when not needed.
template <typename W>
QARO_HD float surface_sunlit_through_media(W& w, const MaterialData& m, const backend::RayHit& hit,
                                           const MediaList& path, const MediaList* view, const float3& toward_sensor) {
    if (!surface_emission_needs_sun(w.view, m, hit)) return 0.0f;
    const SunTransmittance sun =
        media_sun_transmittance(w, ray_leaving(hit, w.view.scene.sun_direction, w.view.scene.window), path, view, toward_sensor);
    return sun.blocked ? 0.0f : sun.corrected;
}

// A leaf collision of a camera path, as its emission sees it.
struct MediumEmissionSite {
    float3 position;
    float3 leaf_normal;      // as drawn, upper hemisphere
    bool back_side = false;  // the leaf faced away from the arriving ray
    int32_t instance_id = -1;
    const MaterialData* material = nullptr;  // the medium's leaf material
    const MediaList* path = nullptr;         // volumes the path is inside
    const MediaList* view = nullptr;         // the camera ray's volumes at the first event, else null
    float3 toward_sensor;                    // back along the arriving ray
    int order = 0;
};

template <typename W>
QARO_HD SunTransmittance sun_from_leaf(W& w, const MediumEmissionSite& site) {
    return media_sun_transmittance(w, ray_from_point(site.position, w.view.scene.sun_direction), *site.path, site.view,
                                   site.toward_sensor);
}

// The resident field's spectral source, band by band.
template <typename W, typename Handle>
QARO_HD void add_field_emission(W& w, const MediumEmissionSite& site, const Handle& field) {
    for (int b = 0; b < w.view.scene.band_count; ++b) {
        const float v = w.fields.value(field, site.instance_id, site.position, site.leaf_normal, b, site.back_side);
        w.tally.add(site.order, b, kEmissionEvent, static_cast<double>(v) * w.tally.throughput[b]);
    }
}

// The instance's Turbid thermal state, else the medium's material.
QARO_HD shared::LeafThermalState leaf_thermal(const CameraInstanceTables& s, const MediumEmissionSite& site) {
    const int64_t i = site.instance_id;
    if (!s.temperature_sunlit.empty() && i >= 0 && i < s.n_instances && s.temperature_sunlit.holds(i) &&
        s.temperature_shaded.holds(i) && s.sunlit_fraction.holds(i) && s.emissivity.holds(i))
        return shared::instance_leaf_thermal(s.temperature_sunlit[i], s.temperature_shaded[i], s.sunlit_fraction[i],
                                             s.emissivity[i]);
    const float* p = site.material->params;
    return shared::material_leaf_thermal(p[2], p[3], p[4]);
}

template <typename W>
QARO_HD void add_medium_thermal(W& w, const MediumEmissionSite& site) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const auto field = w.fields.find(site.instance_id, LeafEmissionSource::thermal);
    if (field) {
        add_field_emission(w, site, field);
        return;
    }
    shared::LeafThermalState t = leaf_thermal(v.instances, site);
    if (shared::leaf_temperatures_differ(t)) {
        const SunTransmittance sun = sun_from_leaf(w, site);
        t.sunlit_probability = sun.blocked ? 0.0f : sun.corrected;
    }
    if (!shared::leaf_population_emits(t)) return;
    for (int b = 0; b < sv.band_count; ++b) {
        const float lambda = v.band_wavelengths.value_or(b, 0.0f);
        const float eps = t.material_emissivity ? sv.spectral_params[site.material->spectral_offset + b] : t.emissivity;
        const float radiance = shared::leaf_thermal_radiance(planck_radiance(lambda, t.sunlit),
                                                             planck_radiance(lambda, t.shaded), t.sunlit_probability,
                                                             eps);
        w.tally.add(site.order, b, kEmissionEvent, static_cast<double>(radiance) * w.tally.throughput[b]);
    }
}

// Cell and orientation bin of the instance's SIF source fields; -1 without
// fields. A leaf met in a periodic image of the instance (tile `period`) reads
// the cell where it lies in the instance's own grid box.
QARO_HD void sif_field_cell(const CameraInstanceTables& s, const MediumEmissionSite& site, const float2& period,
                            int32_t& cell, int32_t& bin) {
    cell = bin = -1;
    const int64_t i = site.instance_id;
    if (s.spatial_spectra.empty() || s.orientation_spectra.empty() || s.bounds_min.empty() || s.bounds_max.empty() ||
        s.grid_dims.empty() || s.spatial_cell_stride < 1 || s.orientation_theta_bins < 1 || s.orientation_phi_bins < 1)
        return;
    if (!s.bounds_min.holds(3 * i + 2) || !s.bounds_max.holds(3 * i + 2) || !s.grid_dims.holds(3 * i + 2)) return;
    const float *lo = &s.bounds_min[3 * i], *hi = &s.bounds_max[3 * i];
    const float3 p = shared::periodic_point_in_box(site.position, {lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]},
                                                   period.x, period.y);
    cell = sif_source_cell(lo, hi, &s.grid_dims[3 * i], p);
    bin = sif_orientation_bin(site.leaf_normal, s.orientation_theta_bins, s.orientation_phi_bins);
}

template <typename W>
QARO_HD void add_medium_sif(W& w, const MediumEmissionSite& site) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const CameraInstanceTables& s = v.instances;
    const auto field = w.fields.find(site.instance_id, LeafEmissionSource::sif);
    if (v.emission_mode == 2 && field) {
        add_field_emission(w, site, field);
        return;
    }
    const int64_t n_instances = s.n_instances;
    if (s.sif_spectra.empty() || site.instance_id < 0 || site.instance_id >= n_instances) return;
    int32_t cell, bin;
    sif_field_cell(s, site, tile_period(w.tracer.tile()), cell, bin);
    const bool located = cell >= 0 && bin >= 0;
    // Direct-sun correction of the joint field at the first event: the hotspot
    // raises the sun seen by the leaf above the field's plain transmittance.
    float delta = 0.0f;
    if (located && !s.direct_joint_spectra.empty() && site.view != nullptr) {
        const SunTransmittance sun = sun_from_leaf(w, site);
        if (!sun.blocked) delta = sun.corrected - sun.plain;
    }
    const int64_t C = s.spatial_cell_stride, ZA = int64_t{s.orientation_theta_bins} * s.orientation_phi_bins;
    for (int b = 0; b < sv.band_count; ++b) {
        const int64_t idx = b * n_instances + site.instance_id;
        if (!s.sif_spectra.holds(idx)) break;
        const float base = s.sif_spectra[idx];
        float value = base;
        if (located && s.joint_spectra.empty()) {
            value = shared::sif_separable_field_value(s.spatial_spectra.value_or(idx * C + cell, 0.0f),
                                                      s.orientation_spectra.value_or(idx * ZA + bin, 0.0f), base);
        } else if (located) {
            const int64_t j = (idx * C + cell) * ZA + bin;
            value = s.joint_spectra.value_or(j, base);
            if (s.direct_joint_spectra.holds(j))
                value = shared::sif_joint_field_value(value, s.direct_joint_spectra[j], delta);
        }
        w.tally.add(site.order, b, kEmissionEvent, static_cast<double>(value) * w.tally.throughput[b]);
    }
}

// Thermal emission in thermal mode, then SIF in every mode, tallied as emission
// with the event's order before the outgoing direction is sampled.
template <typename W>
QARO_HD void add_medium_emission(W& w, const MediumEmissionSite& site) {
    if (w.view.emission_mode == 1) add_medium_thermal(w, site);
    add_medium_sif(w, site);
}

struct MediaPathState {
    StraightRay ray;
    int depth = 0;      // scattering events whose continuation was sampled
    int order = 0;      // scattering events so far, the current one included
    int wraps = 0;
    int crossings = 0;  // medium boundaries crossed
    MediaList path;     // volumes the ray is inside
    MediaList view;     // every volume the camera ray was inside before its first event

    QARO_HD const MediaList* tracked_view() const { return depth == 0 ? &view : nullptr; }
};

// Until the first event the camera ray's length in every volume it is inside is
// recorded, for the hotspot correction.
QARO_HD void add_camera_length(MediaPathState& st, float length) {
    if (st.depth != 0) return;
    media_list_add_length(st.path, length);
    media_list_add_shared_length(st.view, st.path, length);
}

template <typename W>
QARO_HD bool wrap_through_tile(W& w, MediaPathState& st) {
    const auto [distance, axis] = ray_tile_exit(w.tracer.tile(), st.ray);
    if (axis < 0) {
        add_escape(w, st.ray.direction, st.depth, st.order);
        return false;
    }
    st.ray = wrapped_ray(w.tracer, st.ray, distance, axis);
    MediaList* tracked = st.depth == 0 ? &st.view : nullptr;
    if (!merge_media_list(w.tracer, w.view.scene, st.ray, st.path, tracked)) return false;
    ++st.wraps;
    return true;
}

// Goes on past a medium boundary; the camera ray lists every volume it enters.
template <typename W>
QARO_HD bool pass_boundary(W& w, MediaPathState& st, const backend::RayHit& hit, int32_t medium) {
    if (++st.crossings > kMaxBoundaryCrossings) return false;
    if (!cross_boundary(w.view.scene, st.path, medium, hit)) return false;
    const int32_t instance = hit.instance_id;
    if (st.depth == 0 && media_list_find(st.path, medium, instance) >= 0 &&
        media_list_find(st.view, medium, instance) < 0 && !media_list_append(st.view, medium, instance))
        return false;
    meet(st.ray, hit);
    return true;
}

template <typename W>
QARO_HD void add_surface_sun(W& w, const MediaPathState& st, const MaterialData& m, const backend::RayHit& hit,
                             const Frame& F, const float3& wo) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const float3 l = world_to_frame(F, sv.sun_direction.x, sv.sun_direction.y, sv.sun_direction.z);
    if (!(l.z > 0.0f || m.type == MaterialType::leaf)) return;
    const SunTransmittance sun = media_sun_transmittance(w, ray_leaving(hit, sv.sun_direction, sv.window), st.path,
                                                         st.tracked_view(), -st.ray.direction);
    if (sun.blocked || !(sun.corrected > 1e-8f) || !(std::fabs(l.z) > 0.0f)) return;
    const double cos_l = std::fabs(l.z);
    for (int b = 0; b < sv.band_count; ++b) {
        const float f =
            evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &wo, &l, sv.spectral_params, sv.band_count, hit.is_back_face, false);
        w.tally.add(st.order, b, kSurfaceEvent,
                    static_cast<double>(f) * w.tally.throughput[b] * static_cast<double>(sv.spectral_params[sv.sun_spectral_offset + b]) *
                        cos_l * static_cast<double>(sun.corrected));
    }
}

template <typename W>
QARO_HD bool media_surface_event(W& w, MediaPathState& st, const backend::RayHit& hit) {
    ++st.order;
    const MaterialData& m = w.view.scene.materials[hit.material_id];
    const Frame F = make_frame(hit.normal);
    const float3& d = st.ray.direction;
    const float3 wo = world_to_frame(F, -d.x, -d.y, -d.z);
    add_surface_emission(w, m, hit, st.order,
                         surface_sunlit_through_media(w, m, hit, st.path, st.tracked_view(), -d));
    if (w.view.emission_mode == 0) add_surface_sun(w, st, m, hit, F, wo);
    if (!continue_path(w, m, hit, F, wo, st.depth, st.ray)) return false;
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

template <typename W>
QARO_HD void add_leaf_sun(W& w, const MediaPathState& st, const LeafEvent& e) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const float3 wi = world_to_frame(e.frame, sv.sun_direction.x, sv.sun_direction.y, sv.sun_direction.z);
    if (!(std::fabs(wi.z) > 0.0f)) return;
    const SunTransmittance sun = media_sun_transmittance(w, ray_from_point(e.position, sv.sun_direction), st.path,
                                                         st.tracked_view(), -st.ray.direction);
    if (sun.blocked || !(sun.corrected > 1e-8f)) return;
    const MaterialData& m = *e.material;
    const double cos_l = std::fabs(wi.z);
    for (int b = 0; b < sv.band_count; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &e.wo, &wi, sv.spectral_params, sv.band_count,
                                      e.normal.back_side, false);
        w.tally.add(st.order, b, kMediumEvent,
                    static_cast<double>(f) * static_cast<double>(sv.spectral_params[sv.sun_spectral_offset + b]) * cos_l *
                        static_cast<double>(sun.corrected) * w.tally.throughput[b]);
    }
}

// Samples the continuation off the leaf; false when the path ends.
template <typename W>
QARO_HD bool continue_off_leaf(W& w, MediaPathState& st, const LeafEvent& e) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    auto* tp = w.tally.throughput;
    const MaterialData& m = *e.material;
    float u[3];
    camera_scatter_sample(w.rng, u);
    float3 wi;
    float pdf = 0.0f;
    sample_bsdf_band_mean(m, sv.spectral_params, sv.band_count, e.normal.back_side, u, wi, pdf);
    if (pdf < 1e-8f || wi.z == 0.0f || sv.band_count < 1) return false;
    // A volume's leaf material keeps its blocks as reflectance and transmittance
    // in thermal mode; a diffuse one reflects 1 - emissivity.
    const bool thermal = v.emission_mode == 1 && m.type != MaterialType::leaf;
    for (int b = 0; b < sv.band_count; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(m.type), m.spectral_offset, b, &e.wo, &wi, sv.spectral_params, sv.band_count,
                                      e.normal.back_side, thermal);
        tp[b] *= static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf);
    }
    if (!any_weight_above(tp, sv.band_count, static_cast<double>(1e-6f))) return false;
    // Throughputs start at 1: the roulette is relative to that.
    if (st.depth >= v.rr_depth && !photon_roulette(tp, sv.band_count, 1.0, w.rng)) return false;
    const float3 dir = frame_to_world(e.frame, wi.x, wi.y, wi.z);
    st.ray = ray_from_point(e.position, normalize_float3(dir.x, dir.y, dir.z));
    ++st.depth;
    return true;
}

template <typename W>
QARO_HD bool medium_event(W& w, MediaPathState& st, float distance) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    LeafEvent e;
    const float3 d = st.ray.direction;
    e.position = shared::straight_ray_point(st.ray, reached(st.ray) + distance);
    ++st.order;
    add_camera_length(st, distance);
    const int slot = media_list_select(st.path, sv.media, sv.media_count, d, w.rng.next_float());
    if (slot < 0) return false;
    const int32_t medium = st.path.medium_ids[slot];
    if (medium < 0 || medium >= sv.media_count) return false;
    e.medium = &sv.media[medium];
    if (e.medium->material_id < 0 || e.medium->material_id >= sv.material_count) return false;
    e.material = &sv.materials[e.medium->material_id];
    e.instance_id = st.path.instance_ids[slot];
    e.normal = sample_leaf_normal(e.medium->leaf_angle_type, d, w.rng);
    e.frame = make_frame(e.normal.facing);
    e.wo = world_to_frame(e.frame, -d.x, -d.y, -d.z);
    if (v.emission_mode == 0) add_leaf_sun(w, st, e);
    MediumEmissionSite site;
    site.position = e.position;
    site.leaf_normal = e.normal.drawn;
    site.back_side = e.normal.back_side;
    site.instance_id = e.instance_id;
    site.material = e.material;
    site.path = &st.path;
    site.view = st.tracked_view();
    site.toward_sensor = -d;
    site.order = st.order;
    add_medium_emission(w, site);
    return continue_off_leaf(w, st, e);
}

// One step of the path: a leaf before the next surface or wall, else the hit
// (boundary or surface), the wall or the sky. False when the path ends.
template <typename W>
QARO_HD bool media_step(W& w, MediaPathState& st) {
    const CameraView& v = w.view;
    const SceneView& sv = v.scene;
    const backend::RayHit hit = camera_trace(w, st.ray, st.depth);
    const TileExit exit = ray_tile_exit(w.tracer.tile(), st.ray);
    // Outside every volume, a ray that meets nothing above the scene leaves it.
    const bool wrap_possible = may_wrap_at(w.tracer.tile(), exit, st.wraps) &&
                               !(!hit.hit && st.path.count == 0 && camera_ray_risen(w, st.ray));
    const shared::TileStep step = shared::tile_step(hit.hit, hit.t, exit.t, wrap_possible, sv.window);
    const float segment = length_to(st.ray, step.end);
    if (st.path.count > 0) {
        const TurbidFreePathSample fp =
            media_list_free_path(st.path, sv.media, sv.media_count, st.ray.direction, w.rng.next_float());
        if (fp.sigma_total > 0.0f && fp.distance < segment) return medium_event(w, st, fp.distance);
    }
    if (hit.hit || wrap_possible) add_camera_length(st, segment);
    if (!hit.hit) {
        if (wrap_possible) return wrap_through_tile(w, st);
        add_escape(w, st.ray.direction, st.depth, st.order);
        return false;
    }
    const int32_t medium = material_medium(w.view.scene, hit.material_id);
    if (medium < 0) return media_surface_event(w, st, hit);
    if (step.tie && boundary_at_wall(w.tracer, hit.t, exit.t)) return wrap_through_tile(w, st);
    return pass_boundary(w, st, hit, medium);
}

// One camera path through a scene with media into the tally.
template <typename W>
QARO_HD void trace_media_path(W& w, float3 origin, float3 direction) {
    const PeriodicTile tile = w.tracer.tile();
    if (tile_repeats(tile)) align_to_tile(tile, w.view.max_height, origin, direction);
    MediaPathState st;
    st.ray = ray_from_point(origin, direction);
    st.path = collect_enclosing_media(w.tracer, w.view.scene, st.ray);
    st.view = st.path;
    while (st.depth < w.view.max_depth)
        if (!media_step(w, st)) return;
}

// One camera path: through the media when the scene has any.
template <typename W>
QARO_HD void trace_camera_path(W& w, const float3& origin, const float3& direction) {
    if (w.view.scene.media_count > 0) trace_media_path(w, origin, direction);
    else trace_surface_path(w, origin, direction);
}

}  // namespace qaro::walks
