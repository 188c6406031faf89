#pragma once
// The multiband shortwave energy-balance walk: per primitive face, cosine-
// weighted sample rays follow a random walk of up to max_depth scattering
// events with per-band throughputs, next-event sun terms and the sky on
// escape. Shared by the CPU renderer and the OptiX multiband program.
#include <cmath>
#include <cstdint>

#include "core/sky.hpp"
#include "core/straight_rays.hpp"
#include "core/walks/energy_walk.hpp"

namespace qaro::walks {

// What the multiband walk reads besides the scene. Band-major per-primitive
// arrays: band b of primitive k at b * n_primitives + k.
struct MultibandView {
    SceneView scene;
    int32_t n_bands = 0;  // at most kMaxEnergyBalanceBands
    int32_t n_primitives = 0;
    int32_t n_samples = 1;
    int32_t max_depth = 0;
    const float* sun_irradiance = nullptr;         // n_bands, null: no sun
    const float* sky_diffuse_radiance = nullptr;   // n_bands uniform sky, null: the scene's sky
    const float* sky_directional_table = nullptr;  // 16 x 32 per band, wins over the others
    float3 sun{0.0f, 0.0f, 1.0f};
    bool two_sided = false;
    const float* sw_albedos = nullptr;
    const float* sw_reflectance = nullptr;  // split optics: all three or none
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
};

struct BandValues {
    float v[kMaxEnergyBalanceBands];
};

template <typename T, typename Primitives>
struct MultibandWalk {
    const T& tracer;
    const Primitives& primitives;
    const MultibandView& v;

    QARO_HD bool split_optics() const {
        return v.sw_reflectance != nullptr && v.sw_back_reflectance != nullptr && v.sw_transmittance != nullptr;
    }

    // Sky radiance of band b toward d: the caller's table, else its uniform sky, else the scene's sky.
    QARO_HD float sky(int b, const float3& d) const {
        if (v.sky_directional_table != nullptr)
            return static_cast<float>(evaluate_tabulated_sky(v.sky_directional_table, 0, &d, b));
        if (v.sky_diffuse_radiance != nullptr) return v.sky_diffuse_radiance[b];
        return static_cast<float>(evaluate_selected_sky(v.scene.spectral_params, v.scene.sky, d, b));
    }

    // Reflectance and transmittance of primitive k per band, seen from the side of cos_in.
    QARO_HD void optics(int32_t k, float cos_in, BandValues& rho, BandValues& tau) const {
        for (int b = 0; b < v.n_bands; ++b) {
            const int64_t idx = static_cast<int64_t>(b) * v.n_primitives + k;
            if (split_optics()) {
                rho.v[b] = clamp_unit(cos_in < 0.0f ? v.sw_back_reflectance[idx] : v.sw_reflectance[idx]);
                tau.v[b] = std::fmin(std::fmax(v.sw_transmittance[idx], 0.0f), 1.0f - rho.v[b]);
            } else if (v.sw_albedos != nullptr) {
                rho.v[b] = clamp_unit(v.sw_albedos[idx]);
                tau.v[b] = 0.0f;
            } else {
                rho.v[b] = tau.v[b] = 0.0f;
            }
        }
    }

    // Radiance per band arriving along `ray` (back along its direction).
    QARO_HD void gather(StraightRay ray, RNG& rng, BandValues& L) const {
        const int B = v.n_bands;
        const float window = tracer.window();
        BandValues thr;
        for (int b = 0; b < B; ++b) L.v[b] = 0.0f, thr.v[b] = 1.0f;
        if (v.max_depth < 0) return;
        for (int depth = 0;; ++depth) {
            const float3 direction = ray.direction;
            const backend::RayHit hit = trace_periodic(tracer, ray);
            if (!hit.hit) {
                for (int b = 0; b < B; ++b) L.v[b] += thr.v[b] * sky(b, direction);
                return;
            }
            if (depth == v.max_depth) return;
            const int32_t k = hit.global_primitive_id;
            EnergyPrimitive met;
            if (k < 0 || k >= v.n_primitives || !primitives.met(hit, met)) return;
            const float3 n = met.normal;
            const float cos_in = -dot(direction, n);
            float3 n_f = cos_in >= 0.0f ? n : -n;
            const float cs = dot(v.sun, n_f);
            const bool lit = v.sun_irradiance != nullptr && std::fabs(cs) > 0.0f &&
                             !sun_occluded_periodic(tracer, ray_leaving(hit, v.sun, window));
            BandValues rho, tau;
            optics(k, cos_in, rho, tau);
            float R = 0.0f, Tm = 0.0f;
            for (int b = 0; b < B; ++b) R = std::fmax(R, rho.v[b]), Tm = std::fmax(Tm, tau.v[b]);
            if (lit)
                for (int b = 0; b < B; ++b)
                    L.v[b] += (cs >= 0.0f ? rho.v[b] : tau.v[b]) * thr.v[b] * kEnergyInvPi * v.sun_irradiance[b] *
                              std::fabs(cs);
            if (R + Tm <= 1e-8f) return;
            const float pR = R / (R + Tm);
            bool reflect = true;
            if (Tm > 1e-8f && R > 1e-8f) reflect = rng.next_float() < pR;
            else if (Tm > 1e-8f) reflect = false;
            if (reflect) {
                if (pR <= 1e-8f) return;
                for (int b = 0; b < B; ++b) thr.v[b] = thr.v[b] * rho.v[b] / pR;
            } else {
                const float pT = 1.0f - pR;
                if (pT <= 1e-8f) return;
                for (int b = 0; b < B; ++b) thr.v[b] = thr.v[b] * tau.v[b] / pT;
                n_f = -n_f;
            }
            float largest = 0.0f;
            for (int b = 0; b < B; ++b) largest = std::fmax(largest, thr.v[b]);
            if (largest <= 1e-6f) return;
            ray = ray_leaving(hit, sample_cosine_about_normal(n_f, rng), window);
        }
    }

    // Sun on the face of primitive p with normal n at `point`: the sample's share
    // 1 / n_samples of the sunlit fraction, and its irradiance per band.
    template <typename Sink>
    QARO_HD void direct_sun(const EnergyPrimitive& p, const float3& point, const float3& n, int face,
                            Sink& sink) const {
        const float c = dot(n, v.sun);
        if (!(c > 0.0f) || sun_occluded_periodic(tracer, ray_leaving_primitive(p, point, v.sun, tracer.window())))
            return;
        const float share = 1.0f / static_cast<float>(v.n_samples);
        sink.add_sunlit(share);
        for (int b = 0; b < v.n_bands; ++b) sink.add(face, b, v.sun_irradiance[b] * share * c);
    }

    // Sample j of primitive i (geometry p): sink.add(face, band, value) and
    // sink.add_sunlit(value) receive its terms.
    template <typename Sink>
    QARO_HD void sample(int32_t i, const EnergyPrimitive& p, int32_t j, Sink& sink) const {
        const float3 n = p.normal;
        const float w = kEnergyPi / static_cast<float>(v.n_samples);
        const float window = tracer.window();
        BandValues L;
        RNG rng = energy_balance_stream(i, j);
        const float3 point = sample_triangle_point(p, rng);
        const float3 d = sample_cosine_about_normal(n, rng);
        gather(ray_leaving_primitive(p, point, d, window), rng, L);
        for (int b = 0; b < v.n_bands; ++b) sink.add(kTopFace, b, w * L.v[b]);
        if (v.two_sided) {
            const float3 d_back = sample_cosine_about_normal(-n, rng);
            gather(ray_leaving_primitive(p, point, d_back, window), rng, L);
            for (int b = 0; b < v.n_bands; ++b) sink.add(kBottomFace, b, w * L.v[b]);
        }
        if (v.sun_irradiance == nullptr) return;
        direct_sun(p, point, n, kTopFace, sink);
        if (v.two_sided) direct_sun(p, point, -n, kBottomFace, sink);
    }
};

}  // namespace qaro::walks
