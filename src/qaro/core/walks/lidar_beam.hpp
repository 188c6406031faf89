#pragma once
// One lidar pulse over any tracer (tracer.hpp) and a SceneView: each beam
// sample returns the first opaque surface and, inside vegetation volumes, the
// backscatter of every range bin it crosses, both attenuated by the media in
// front of them; a direct-mode pulse returns its first surface. The CPU
// workers and the OptiX lidar program run these walks. Deterministic: no
// random numbers are drawn. In a periodic scene a beam starts from the copy of
// its pulse whose beam enters the tile column above the scene, so it may be
// fired from anywhere, and it looks for a surface ending on each wall it
// crosses, which a grid of pulses aligned with the tile meets exactly.
//
// The bins a sample crosses are passed in range order, so the optical depth
// and the volume returns are streamed without a per-bin buffer: a bin is held
// back only while it may still be the bin of the surface met later, whose
// return is added first.
#include <cmath>
#include <cstdint>

#include "core/lidar.hpp"
#include "core/material.hpp"
#include "core/media_list.hpp"
#include "core/scene_records.hpp"
#include "core/sensor.hpp"
#include "core/shared/straight_ray.h"
#include "core/walks/media_walk.hpp"
#include "core/walks/scene_view.hpp"
#include "core/walks/tile_walk.hpp"

namespace qaro::walks {

// What the lidar walks read besides the scene: the run's constants.
struct LidarView {
    SceneView scene;
    lidar::RangeWindow window;
    int32_t num_wavelengths = 1;
    float tan_half_angle = 0.0f;  // tangent of the beam's half-angle
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
};

// The raw waveform of one pulse, [bin, wavelength], written by one caller at a time.
struct PulseRows {
    float* raw = nullptr;
    int32_t num_wavelengths = 1;
    QARO_HD void add(int32_t bin, int32_t w, float value) const {
        raw[static_cast<int64_t>(bin) * num_wavelengths + w] += value;
    }
};

// Direction of the beam sample at footprint offset (a, b) of a pulse along d,
// whose tangents are t1 and t2 (coordinate_system).
QARO_HD float3 beam_sample_direction(const LidarView& v, const float3& d, const float3& t1, const float3& t2,
                                     float a, float b) {
    const float3 spread = a * t1 + b * t2;
    return normalize(d + v.tan_half_angle * spread);
}

// The first surface of a pulse or sample and its range from the pulse origin.
struct BeamSurface {
    bool found = false;
    float range = 0.0f;
    float3 position{0.0f, 0.0f, 0.0f};  // in the repeated scene: past the walls crossed
    backend::RayHit hit;
};

// Where a beam of a periodic scene starts: its origin moved by whole tiles so
// that it enters the tile column above the scene (shared::lidar_tile_shift),
// and, when it runs along a wall, just inside it. `shift` takes the tile back
// to the pulse's copy of the scene; a beam that needs neither stays as it is.
struct BeamStart {
    StraightRay ray;
    float3 shift{0.0f, 0.0f, 0.0f};
    bool moved = false;
};

template <typename T>
QARO_HD BeamStart beam_start(const T& tr, const SceneView& v, const float3& o, const float3& d) {
    BeamStart b{shared::straight_ray_from_point(o, d)};
    const PeriodicTile tile = tr.tile();
    if (!tile_repeats(tile)) return b;
    const float X = tile.x_size, Y = tile.y_size, w = tr.window();
    const float3 moved = o - shared::lidar_tile_shift(o, d, v.bounds_max.z, X, Y, w);
    const float3 start = shared::lidar_start_along_walls(moved, d, X, Y, w);
    if (start.x == o.x && start.y == o.y) return b;
    b.ray = shared::straight_ray_from_point(start, d);
    b.shift = o - start;
    b.moved = true;
    return b;
}

// How far the beam is looked at on either side of the wall it has just
// crossed into `next` (shared::lidar_wall_stretch), `before` being the ray
// that reached the wall.
template <typename T>
QARO_HD float wall_stretch(const T& tr, const StraightRay& before, const TileWrap& wrap) {
    const PeriodicTile tile = tr.tile();
    return shared::lidar_wall_stretch(wrap.ray.start, wrap.ray.direction, tile.x_size, tile.y_size, tr.window(),
                                      wrap.distance - shared::straight_ray_reached(before));
}

// Whether the trace past a wall crossed `stretch` before (0: none) leaves the
// wall unanswered: it meets nothing within the stretch.
QARO_HD bool wall_left_open(const StraightRay& next, float stretch, const backend::RayHit& hit) {
    return stretch > 0.0f && !(hit.hit && hit.t <= next.start_t + stretch);
}

// The first surface the beam meets within `stretch` on either side of the wall
// it crossed into `next`, traced on the opposite side moved just inside the
// walls (shared::lidar_inside_walls): where a surface ends on the wall, the
// traces on either side of it may each round the beam past its edge. Medium
// boundaries are passed unless `boundaries_count`. `offset`: its distance
// along the beam from the wall point.
template <typename T>
QARO_HD backend::RayHit surface_at_wall(const T& tr, const SceneView& v, const StraightRay& next, float stretch,
                                        bool boundaries_count, float& offset) {
    const PeriodicTile tile = tr.tile();
    const float3 at = shared::lidar_inside_walls(next.start, tile.x_size, tile.y_size, tr.window());
    StraightRay probe = shared::straight_ray_from_point(at - stretch * next.direction, next.direction);
    for (int step = 0; step < shared::kLidarWallProbeSteps; ++step) {
        const backend::RayHit hit = tr.trace(probe, 2.0f * stretch);
        if (!hit.hit) break;
        if (boundaries_count || material_medium(v, hit.material_id) < 0) {
            offset = hit.t - stretch;
            return hit;
        }
        meet(probe, hit);
    }
    return backend::RayHit{};
}

// The first surface along d from o, across the tile walls; boundaries of media
// count as surfaces.
template <typename T>
QARO_HD BeamSurface first_surface(const T& tr, const SceneView& v, const float3& o, const float3& d) {
    const BeamStart start = beam_start(tr, v, o, d);
    StraightRay ray = start.ray;
    float3 shift = start.shift;  // the whole tiles the ray moved by, at its start and at the walls
    bool moved = start.moved;
    float stretch = 0.0f;        // of the wall the ray came in through
    for (int32_t wraps = 0;; ++wraps) {
        backend::RayHit hit = trace_in_tile(tr, ray, kUnlimitedDistance, wraps);
        if (wall_left_open(ray, stretch, hit)) {
            float offset = 0.0f;
            const backend::RayHit wall_surface = surface_at_wall(tr, v, ray, stretch, true, offset);
            if (wall_surface.hit) hit = wall_surface;
        }
        TileWrap wrap;
        if (hit.hit || !next_tile_wrap(tr, ray, wraps, wrap)) {
            BeamSurface out;
            if (!hit.hit) return out;
            out.found = true;
            out.hit = hit;
            out.position = moved ? hit.position + shift : hit.position;
            out.range = length(out.position - o);
            return out;
        }
        stretch = wall_stretch(tr, ray, wrap);
        shift = shift + (shared::straight_ray_point(ray, wrap.distance) - wrap.ray.start);
        moved = true;
        ray = wrap.ray;
    }
}

// A surface of a material outside the table reflects nothing (the runs refuse
// such scenes; the device must not read past the table).
QARO_HD bool known_material(const SceneView& v, int32_t material_id) {
    return material_id >= 0 && material_id < v.material_count;
}

// Reflectance of a surface in wavelength channel w (band w); a leaf seen from
// its back reflects its back spectrum.
QARO_HD float surface_reflectance(const SceneView& v, const MaterialData& m, int32_t w, bool back) {
    if (m.type == MaterialType::leaf && back) return v.spectral_params[m.spectral_offset + v.band_count + w];
    return v.spectral_params[m.spectral_offset + w];
}

// What the volumes a beam sample is inside give each bin it crosses there:
// their summed extinction and, per channel, their summed backscatter. Fixed
// for the sample's direction while the list is, so evaluated once a segment.
struct SegmentVolumes {
    int count = 0;                           // volumes with extinction
    float extinction = 0.0f;
    float gamma[kMediaListCapacity];         // backscatter phase factor of their leaf angles
    float density[kMediaListCapacity];       // leaf area density
    const MaterialData* leaves[kMediaListCapacity];  // their leaf material, null for none
};

QARO_HD SegmentVolumes segment_volumes(const SceneView& v, const MediaList& list, float mu) {
    SegmentVolumes s;
    for (int i = 0; i < list.count; ++i) {
        const OpticalTurbidMediumData& med = medium_record(v, list.medium_ids[i]);
        const float sigma = optical_turbid_sigma(med, mu);
        if (!(sigma > 0.0f)) continue;
        s.extinction += sigma;
        s.gamma[s.count] = lidar::backscatter_gamma(med.leaf_angle_type, mu);
        s.density[s.count] = med.leaf_area_density;
        s.leaves[s.count] = med.material_id >= 0 && med.material_id < v.material_count ? v.materials + med.material_id
                                                                                       : nullptr;
        ++s.count;
    }
    return s;
}

// Backscatter in channel w: per volume the leaves' mean of reflectance and back
// reflectance times the phase factor and the density.
QARO_HD float segment_backscatter(const SceneView& v, const SegmentVolumes& s, int32_t w) {
    const float* S = v.spectral_params;
    float b = 0.0f;
    for (int i = 0; i < s.count; ++i) {
        const MaterialData* mat = s.leaves[i];
        if (mat == nullptr) continue;
        float rho = S[mat->spectral_offset + w];
        if (mat->type == MaterialType::leaf) rho = (rho + S[mat->spectral_offset + v.band_count + w]) / 2.0f;
        b += rho * s.gamma[i] * s.density[i] / 3.14159265f;
    }
    return b;
}

// The bins a beam sample has passed, in range order.
struct VolumeBins {
    float tau = 0.0f;          // optical depth to the far end of the bins passed
    float extinction = 0.0f;   // their extinctions summed (the surface's transmittance)
    int32_t held = -1;         // a bin held back, -1 none
    SegmentVolumes held_volumes;  // the volumes the sample crossed it in
};

// Adds the volume return of bin k, crossed inside `volumes`, attenuated to the
// bin's middle.
template <typename Sink>
QARO_HD void pass_volume_bin(const LidarView& v, float weight, int32_t k, const SegmentVolumes& volumes,
                             VolumeBins& bins, const Sink& sink) {
    const float delta = v.window.resolution;
    const float e = volumes.extinction;
    const float tau_mid = bins.tau + 0.5f * e * delta;
    bins.tau += e * delta;
    bins.extinction += e;
    if (!(e > 0.0f)) return;
    const float r = std::fmax(lidar::bin_centre(k, v.window.min_range, delta), 1e-6f);
    const float factor = weight * v.pulse_energy * v.sensor_area * delta * std::exp(-tau_mid) / (r * r);
    if (!(factor > 0.0f)) return;
    for (int32_t w = 0; w < v.num_wavelengths; ++w) {
        const float b = segment_backscatter(v.scene, volumes, w);
        if (b > 0.0f) sink.add(k, w, b * factor);
    }
}

// Passes the held bin when it lies before bin k.
template <typename Sink>
QARO_HD void release_held_before(const LidarView& v, float weight, int32_t k, VolumeBins& bins, const Sink& sink) {
    if (bins.held < 0 || bins.held >= k) return;
    const int32_t held = bins.held;
    bins.held = -1;
    pass_volume_bin(v, weight, held, bins.held_volumes, bins, sink);
}

// The bin of a surface at range r (truncation); the lidar_range_bin of ranges
// in the window.
QARO_HD int32_t surface_bin(const LidarView& v, float r) {
    return static_cast<int32_t>((r - v.window.min_range) / v.window.resolution);
}

// Bins whose centre lies in [ra, rb) are crossed inside the listed volumes. A
// surface met later lies at rb or beyond, so only the bin holding rb may still
// be its bin: that one is held back.
template <typename Sink>
QARO_HD void cross_segment(const LidarView& v, float mu, float weight, const MediaList& list, float ra, float rb,
                           VolumeBins& bins, const Sink& sink) {
    if (!(ra < rb) || list.count == 0) return;
    int32_t first = 0, last = -1;
    lidar::segment_bins(ra, rb, v.window.min_range, v.window.resolution, v.window.num_bins, first, last);
    if (last < first) return;
    const int32_t maybe_surface = surface_bin(v, rb);
    const SegmentVolumes volumes = segment_volumes(v.scene, list, mu);
    for (int32_t k = first; k <= last; ++k) {
        release_held_before(v, weight, k, bins, sink);
        if (k >= maybe_surface) {
            bins.held = k;
            bins.held_volumes = volumes;
        } else {
            pass_volume_bin(v, weight, k, volumes, bins, sink);
        }
    }
}

// Walks a beam sample through medium boundaries and tile walls up to the first
// opaque surface, passing the bins of the segments spent inside volumes. Its
// ranges are query distances, carried on across the walls.
template <typename T, typename Sink>
QARO_HD BeamSurface march_through_media(const T& tr, const LidarView& v, const float3& o, const float3& d,
                                        float weight, VolumeBins& bins, const Sink& sink) {
    const lidar::RangeWindow& win = v.window;
    const float mu = std::fmin(std::fabs(d.z), 1.0f);
    BeamSurface out;
    const BeamStart start = beam_start(tr, v.scene, o, d);
    StraightRay ray = start.ray;
    MediaList list = collect_enclosing_media(tr, v.scene, ray);
    float base = 0.0f;  // range at query distance 0 of `ray`
    float3 shift = start.shift;
    bool moved = start.moved;
    float stretch = 0.0f;  // of the wall the ray came in through, until it meets a surface
    int32_t wraps = 0;
    for (int crossings = 0; crossings < kMaxBoundaryCrossings;) {
        const backend::RayHit hit = trace_in_tile(tr, ray, kUnlimitedDistance, wraps);
        if (wall_left_open(ray, stretch, hit)) {
            float offset = 0.0f;
            const backend::RayHit wall_surface = surface_at_wall(tr, v.scene, ray, stretch, false, offset);
            const float r_wall = base + ray.start_t;
            if (wall_surface.hit && r_wall + offset <= win.max_range) {
                out.found = true;
                out.range = r_wall + offset;
                out.hit = wall_surface;
                out.position = wall_surface.position + shift;
                return out;
            }
        }
        stretch = 0.0f;
        const int32_t medium = hit.hit ? material_medium(v.scene, hit.material_id) : -1;
        TileWrap wrap;
        // The wall, when nothing comes before it or a medium's face lies on it.
        const bool at_wall = tile_wall_ahead(tr, ray, hit, medium >= 0, wraps, wrap);
        if (!hit.hit && !at_wall) return out;
        const float r_end = base + (at_wall ? wrap.distance : hit.t);
        const float r_start = std::fmax(win.min_range, base + shared::straight_ray_reached(ray));
        if (r_end > win.max_range) {
            cross_segment(v, mu, weight, list, r_start, win.max_range, bins, sink);
            return out;
        }
        cross_segment(v, mu, weight, list, r_start, r_end, bins, sink);
        if (at_wall) {  // the volumes there are found again past the opposite wall
            stretch = wall_stretch(tr, ray, wrap);
            shift = shift + (shared::straight_ray_point(ray, wrap.distance) - wrap.ray.start);
            moved = true;
            base = r_end - wrap.ray.start_t;
            ray = wrap.ray;
            list = collect_enclosing_media(tr, v.scene, ray);
            ++wraps;
            continue;
        }
        if (medium < 0) {
            out.found = true;
            out.range = r_end;
            out.hit = hit;
            out.position = moved ? hit.position + shift : hit.position;
            return out;
        }
        if (!cross_boundary(v.scene, list, medium, hit)) return out;
        meet(ray, hit);
        ++crossings;
    }
    return out;
}

// The Lambertian return of a surface in the range window, attenuated by
// `transmittance`, into its bin.
template <typename Sink>
QARO_HD void add_surface_return(const LidarView& v, const BeamSurface& surface, const float3& d, float weight,
                                float transmittance, const Sink& sink) {
    const lidar::RangeWindow& win = v.window;
    const float R = surface.range;
    if (!surface.found || !(R >= win.min_range && R <= win.max_range)) return;
    const int32_t k = lidar::range_bin(R, win.min_range, win.resolution, win.num_bins);
    if (k < 0) return;
    const float c = std::fabs(dot(d, surface.hit.normal));
    if (c < 1e-6f || !known_material(v.scene, surface.hit.material_id)) return;
    const float base = weight * lidar::surface_return(v.pulse_energy, v.sensor_area, R, c);
    const MaterialData& m = v.scene.materials[surface.hit.material_id];
    for (int32_t w = 0; w < v.num_wavelengths; ++w) {
        const float value = surface_reflectance(v.scene, m, w, surface.hit.is_back_face) * base * transmittance;
        if (value > 0.0f) sink.add(k, w, value);
    }
}

// exp(-tau) to the middle of the surface's bin k through the bins before it.
QARO_HD float surface_transmittance(const LidarView& v, const VolumeBins& bins, int32_t k) {
    const float delta = v.window.resolution;
    float tau = bins.extinction * delta;
    if (bins.held == k && bins.held >= 0) tau += 0.5f * delta * bins.held_volumes.extinction;
    return tau < 0.0f ? 1.0f : std::exp(-tau);
}

// One beam sample of weight `weight` along d from o: its surface return and,
// when the scene holds media, its volume returns, added to `sink`
// (add(bin, wavelength, value)).
template <typename T, typename Sink>
QARO_HD void trace_beam_sample(const T& tr, const LidarView& v, const float3& o, const float3& d, float weight,
                               const Sink& sink) {
    if (v.scene.media_count == 0) {
        add_surface_return(v, first_surface(tr, v.scene, o, d), d, weight, 1.0f, sink);
        return;
    }
    VolumeBins bins;
    const BeamSurface surface = march_through_media(tr, v, o, d, weight, bins, sink);
    if (surface.found) {
        const int32_t k = surface_bin(v, surface.range);
        release_held_before(v, weight, k, bins, sink);
        add_surface_return(v, surface, d, weight, surface_transmittance(v, bins, k), sink);
    }
    release_held_before(v, weight, v.window.num_bins, bins, sink);
}

// The first return of a direct-mode pulse: its surface in the range window
// and the band-0 reflected intensity.
struct DirectReturn {
    bool found = false;
    float3 position{0.0f, 0.0f, 0.0f};
    float intensity = 0.0f;
    float range = 0.0f;
};

template <typename T>
QARO_HD DirectReturn direct_return(const T& tr, const LidarView& v, const float3& o, const float3& d) {
    DirectReturn out;
    const BeamSurface s = first_surface(tr, v.scene, o, d);
    if (!s.found || !(s.range >= v.window.min_range && s.range <= v.window.max_range) ||
        !known_material(v.scene, s.hit.material_id))
        return out;
    const float rho = v.scene.spectral_params[v.scene.materials[s.hit.material_id].spectral_offset];
    out.found = true;
    out.position = s.position;
    out.range = s.range;
    out.intensity =
        rho * lidar::surface_return(v.pulse_energy, v.sensor_area, s.range, std::fabs(dot(d, s.hit.normal)));
    return out;
}

}  // namespace qaro::walks
