// Waveform of one lidar pulse: the beam footprint is sampled by a fixed pattern
// of rays; each ray returns the first opaque surface and, inside vegetation
// volumes, the backscatter of every range bin it crosses, both attenuated by
// the media in front of them. Deterministic: no random numbers are drawn.
#include <algorithm>
#include <cmath>

#include "core/lidar.hpp"
#include "core/media_list.hpp"
#include "embree/embree_scene_manager.hpp"
#include "embree/lidar_simulator.hpp"
#include "embree/worker_pool.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

// The worker's buffers, sized once and refilled per pulse and per beam sample.
struct PulseScratch {
    std::vector<float> raw;           // bin x wavelength of the current pulse
    std::vector<float> extinction;    // per bin, summed over the volumes the sample crosses there
    std::vector<float> backscatter;   // bin x wavelength
    std::vector<float> sigma;         // per medium, for the sample's direction
    std::vector<float> beta;          // medium x wavelength
    int32_t touched_lo = 0, touched_hi = -1;  // bins the sample's segments reached
};

struct SurfaceHit {
    bool found = false;
    float range = 0.0f;
    HitRecord hit;
};

float material_reflectance(const EmbreeSceneManager& scene, const MaterialData& m, int32_t wavelength, bool back) {
    const float* S = scene.spectral_params.data();
    if (m.type == MaterialType::leaf && back) return S[m.spectral_offset + scene.n_bands + wavelength];
    return S[m.spectral_offset + wavelength];
}

// Extinction and backscatter of every medium for the beam sample's direction.
void medium_coefficients(const EmbreeSceneManager& scene, const float3& d, int32_t W, PulseScratch& s) {
    const float mu = std::fmin(std::fabs(d.z), 1.0f);
    const float* S = scene.spectral_params.data();
    for (size_t m = 0; m < scene.optical_media.size(); ++m) {
        const OpticalTurbidMediumData& med = scene.optical_media[m];
        const float sigma = optical_turbid_sigma(med, mu);
        s.sigma[m] = sigma;
        std::fill(s.beta.begin() + m * W, s.beta.begin() + (m + 1) * W, 0.0f);
        if (!(sigma > 0.0f)) continue;
        if (med.material_id < 0 || static_cast<size_t>(med.material_id) >= scene.materials.size()) continue;
        const MaterialData& mat = scene.materials[med.material_id];
        const float gamma = lidar::backscatter_gamma(med.leaf_angle_type, mu);
        for (int32_t w = 0; w < W; ++w) {
            float rho = S[mat.spectral_offset + w];
            if (mat.type == MaterialType::leaf) rho = (rho + S[mat.spectral_offset + scene.n_bands + w]) / 2.0f;
            s.beta[m * W + w] = rho * gamma * med.leaf_area_density / 3.14159265f;
        }
    }
}

void clear_sample_bins(PulseScratch& s, int32_t W) {
    if (s.touched_hi >= s.touched_lo) {
        std::fill(s.extinction.begin() + s.touched_lo, s.extinction.begin() + s.touched_hi + 1, 0.0f);
        std::fill(s.backscatter.begin() + static_cast<size_t>(s.touched_lo) * W,
                  s.backscatter.begin() + static_cast<size_t>(s.touched_hi + 1) * W, 0.0f);
    }
    s.touched_lo = 0;
    s.touched_hi = -1;
}

// Bins whose centre lies in [ra, rb) collect the listed volumes' coefficients.
void add_segment(const LidarWaveformRun& run, const MediaList& list, float ra, float rb, PulseScratch& s) {
    if (!(ra < rb) || list.count == 0) return;
    int32_t first = 0, last = -1;
    lidar::segment_bins(ra, rb, run.window.min_range, run.window.resolution, run.window.num_bins, first, last);
    if (last < first) return;
    const int32_t W = run.num_wavelengths;
    for (int32_t k = first; k <= last; ++k) {
        for (int i = 0; i < list.count; ++i) {
            const int32_t m = list.medium_ids[i];
            if (!(s.sigma[m] > 0.0f)) continue;
            s.extinction[k] += s.sigma[m];
            for (int32_t w = 0; w < W; ++w) s.backscatter[static_cast<size_t>(k) * W + w] += s.beta[m * W + w];
        }
    }
    if (s.touched_hi < s.touched_lo) s.touched_lo = first, s.touched_hi = last;
    s.touched_lo = std::min(s.touched_lo, first);
    s.touched_hi = std::max(s.touched_hi, last);
}

// Walks the beam sample through medium boundaries up to the first opaque
// surface, filling the bins of the segments spent inside volumes. The sample
// keeps one straight ray, so its ranges are query distances.
SurfaceHit march_through_media(const LidarWaveformRun& run, const float3& o, const float3& d, PulseScratch& s) {
    const EmbreeSceneManager& scene = *run.scene;
    const lidar::RangeWindow& win = run.window;
    SurfaceHit out;
    StraightRay ray = ray_from_point(o, d);
    const EmbreeTracer tracer(scene);
    const walks::SceneView view = scene_view(scene);
    MediaList list = walks::collect_enclosing_media(tracer, view, ray);
    for (int crossings = 0; crossings < walks::kMaxBoundaryCrossings; ++crossings) {
        const HitRecord hit = tracer.trace(ray, walks::kUnlimitedDistance);
        if (!hit.hit) return out;
        const float r_end = hit.t;
        const float r_start = std::max(win.min_range, reached(ray));
        if (r_end > win.max_range) {
            add_segment(run, list, r_start, win.max_range, s);
            return out;
        }
        add_segment(run, list, r_start, r_end, s);
        const int32_t medium = walks::material_medium(view, hit.material_id);
        if (medium < 0) {
            out.found = true;
            out.range = r_end;
            out.hit = hit;
            return out;
        }
        if (!walks::cross_boundary(view, list, medium, hit)) return out;
        meet(ray, hit);
    }
    return out;
}

SurfaceHit first_surface(const LidarWaveformRun& run, const float3& o, const float3& d) {
    SurfaceHit out;
    out.hit = EmbreeTracer(*run.scene).trace(ray_from_point(o, d), walks::kUnlimitedDistance);
    if (out.hit.hit) {
        out.found = true;
        out.range = length(out.hit.position - o);
    }
    return out;
}

// exp(-tau) to the middle of the surface's bin through the bins in front of it.
float surface_transmittance(const LidarWaveformRun& run, const PulseScratch& s, int32_t surface_bin) {
    float tau = 0.0f;
    const float delta = run.window.resolution;
    const int32_t end = std::min(surface_bin, s.touched_hi + 1);
    for (int32_t k = s.touched_lo; k < end; ++k) tau += s.extinction[k];
    tau *= delta;
    if (surface_bin >= s.touched_lo && surface_bin <= s.touched_hi) tau += 0.5f * delta * s.extinction[surface_bin];
    return tau < 0.0f ? 1.0f : std::exp(-tau);
}

void add_surface_return(const LidarWaveformRun& run, const SurfaceHit& surface, const float3& d, float weight,
                        float transmittance, PulseScratch& s) {
    const lidar::RangeWindow& win = run.window;
    const float R = surface.range;
    if (!surface.found || !(R >= win.min_range && R <= win.max_range)) return;
    const int32_t k = lidar::range_bin(R, win.min_range, win.resolution, win.num_bins);
    if (k < 0) return;
    const float c = std::fabs(dot(d, surface.hit.normal));
    if (c < 1e-6f) return;
    const float base = weight * lidar::surface_return(run.pulse_energy, run.sensor_area, R, c);
    const MaterialData& m = run.scene->materials[surface.hit.material_id];
    for (int32_t w = 0; w < run.num_wavelengths; ++w) {
        const float v = material_reflectance(*run.scene, m, w, surface.hit.is_back_face) * base * transmittance;
        if (v > 0.0f) s.raw[static_cast<size_t>(k) * run.num_wavelengths + w] += v;
    }
}

// Backscatter of every crossed bin, attenuated to the bin's middle.
void add_volume_returns(const LidarWaveformRun& run, float weight, PulseScratch& s) {
    const lidar::RangeWindow& win = run.window;
    const int32_t W = run.num_wavelengths;
    const float delta = win.resolution;
    float tau = 0.0f;
    for (int32_t k = s.touched_lo; k <= s.touched_hi; ++k) {
        const float e = s.extinction[k];
        const float tau_mid = tau + 0.5f * e * delta;
        tau += e * delta;
        if (!(e > 0.0f)) continue;
        const float r = std::max(lidar::bin_centre(k, win.min_range, delta), 1e-6f);
        const float factor = weight * run.pulse_energy * run.sensor_area * delta * std::exp(-tau_mid) / (r * r);
        if (!(factor > 0.0f)) continue;
        for (int32_t w = 0; w < W; ++w) {
            const float b = s.backscatter[static_cast<size_t>(k) * W + w];
            if (b > 0.0f) s.raw[static_cast<size_t>(k) * W + w] += b * factor;
        }
    }
}

void trace_beam_sample(const LidarWaveformRun& run, bool has_media, const float3& o, const float3& d, float weight,
                       PulseScratch& s) {
    if (!has_media) {
        add_surface_return(run, first_surface(run, o, d), d, weight, 1.0f, s);
        return;
    }
    medium_coefficients(*run.scene, d, run.num_wavelengths, s);
    const SurfaceHit surface = march_through_media(run, o, d, s);
    if (surface.found) {
        const int32_t k =
            static_cast<int32_t>((surface.range - run.window.min_range) / run.window.resolution);
        add_surface_return(run, surface, d, weight, surface_transmittance(run, s, k), s);
    }
    add_volume_returns(run, weight, s);
    clear_sample_bins(s, run.num_wavelengths);
}

}  // namespace

void lidar_waveform_worker(std::atomic<int32_t>& counter, const LidarWaveformRun& run) {
    const EmbreeSceneManager& scene = *run.scene;
    const bool has_media = !scene.optical_media.empty();
    const size_t trace = static_cast<size_t>(run.window.num_bins) * run.num_wavelengths;
    PulseScratch s;
    s.raw.assign(trace, 0.0f);
    if (has_media) {
        s.extinction.assign(static_cast<size_t>(run.window.num_bins), 0.0f);
        s.backscatter.assign(trace, 0.0f);
        s.sigma.assign(scene.optical_media.size(), 0.0f);
        s.beta.assign(scene.optical_media.size() * run.num_wavelengths, 0.0f);
    }
    const lidar::BeamPattern& beam = *run.beam;
    for (;;) {
        if (run.pool != nullptr && run.pool->stopping()) return;
        const int32_t i = counter.fetch_add(1);
        if (i >= run.num_pulses) return;
        const float3 o = pulse_vector(run.pulse_origins, i);
        const float3 d = pulse_vector(run.pulse_directions, i);
        float3 t1, t2;
        coordinate_system(d, t1, t2);
        std::fill(s.raw.begin(), s.raw.end(), 0.0f);
        for (int32_t k = 0; k < beam.count(); ++k) {
            const float3 spread = beam.offset_a[k] * t1 + beam.offset_b[k] * t2;
            const float3 ds = normalize(d + run.tan_half_angle * spread);
            trace_beam_sample(run, has_media, o, ds, beam.weights[k], s);
        }
        float* out = run.waveform + static_cast<size_t>(i) * trace;
        if (run.kernel == nullptr) {
            std::copy(s.raw.begin(), s.raw.end(), out);
            continue;
        }
        lidar::convolve_waveform(s.raw.data(), out, run.window.num_bins, run.num_wavelengths, *run.kernel);
        if (run.pulse_points != nullptr)
            lidar::append_waveform_peaks(out, run.window.num_bins, run.num_wavelengths, run.window, o, d, i,
                                         run.peak_threshold, run.max_returns, run.pulse_points[i]);
    }
}

}  // namespace qaro::embree
