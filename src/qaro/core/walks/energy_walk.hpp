#pragma once
// The energy-balance walks: per primitive face, cosine-weighted sample rays
// from a uniform point of the triangle, each on its own stream. The CPU
// renderer and the OptiX energy-balance programs run these walks over their
// tracer (core/walks/tracer.hpp); what a sample adds goes to a sink the caller
// brings (a worker's accumulators, or atomic adds into the result buffers).
//
// Single band, shortwave (band type 0): the sky and one Lambertian reflection
// of sun and sky off the surface met, plus the visible direct sun. Longwave
// (band type 1): the sky's longwave radiance and the thermal emission of the
// surfaces met, followed through their reflections (1 - emissivity) until the
// walk escapes or ends in a roulette (core/shared/longwave_walk_formulas.h).
#include <cmath>
#include <cstdint>

#include "core/physiology/leaf_model.hpp"
#include "core/sampling.hpp"
#include "core/scene_records.hpp"
#include "core/shared/longwave_walk_formulas.h"
#include "core/shared/straight_ray.h"
#include "core/straight_rays.hpp"
#include "core/walks/scene_view.hpp"
#include "core/walks/tile_walk.hpp"

namespace qaro::walks {

constexpr int kMaxEnergyBalanceBands = 64;
constexpr float kEnergyInvPi = 0.31830987f;
constexpr float kEnergyPi = 3.1415927f;

// One primitive as the walks start from it and read it when met.
struct EnergyPrimitive {
    float3 v0{0.0f, 0.0f, 0.0f};
    float3 v1{0.0f, 0.0f, 0.0f};
    float3 v2{0.0f, 0.0f, 0.0f};
    float3 normal{0.0f, 0.0f, 1.0f};
    uint32_t traced_instance = shared::kNoSurface;  // the instance id the tracer reports for it
    uint32_t triangle = 0;                          // triangle within its mesh
};

// Direction toward the sun, any length; a zero vector gives no usable direction
// and every sun term drops out.
QARO_HD float3 unit_sun_direction(float x, float y, float z) {
    const float len = std::sqrt(x * x + y * y + z * z);
    return {x / len, y / len, z / len};
}

// The stream of sample j of primitive i. It follows the primitive, never the
// worker or launch index that happens to take it, so a run gives the same
// result on every call and the coupling loops that repeat a transport see the
// same streams each time.
QARO_HD RNG energy_balance_stream(int32_t primitive, int32_t sample) {
    const uint64_t i = static_cast<uint64_t>(primitive);
    return RNG(1000003ull * i + static_cast<uint64_t>(sample), 7919ull * i + 1ull);
}

// A ray from a point of primitive `p` that never meets that primitive again:
// the walks start on the surface itself, without an offset.
QARO_HD StraightRay ray_leaving_primitive(const EnergyPrimitive& p, const float3& point, const float3& direction,
                                          float window) {
    return shared::straight_ray_leaving(point, direction, window, p.traced_instance, p.triangle);
}

// Uniform point on a triangle from two numbers, folded back into the triangle.
QARO_HD float3 sample_triangle_point(const EnergyPrimitive& p, RNG& rng) {
    float u1 = rng.next_float();
    float u2 = rng.next_float();
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return (1.0f - u1 - u2) * p.v0 + u1 * p.v1 + u2 * p.v2;
}

QARO_HD float clamp_unit(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// The temperatures and emissivities set per primitive (null and 0 when unset).
struct PrimitiveThermalState {
    const float* temperatures = nullptr;
    int64_t temperature_count = 0;
    const float* emissivities = nullptr;
    int64_t emissivity_count = 0;
};

// What the single-band walk reads besides the scene.
struct SingleBandView {
    SceneView scene;
    PrimitiveThermalState thermal;
    int32_t n_primitives = 0;
    int32_t n_samples = 1;
    int32_t band_type = 0;
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float3 sun{0.0f, 0.0f, 1.0f};
    bool two_sided = false;
    const float* sw_albedos = nullptr;  // one per primitive, null for none
};

// Faces a sample adds to.
enum EnergyFace : int { kTopFace = 0, kBottomFace = 1 };

// T is a tracer; Primitives answers `bool met(const backend::RayHit&, EnergyPrimitive&)`
// with the primitive a hit lies on (false when it knows none).
template <typename T, typename Primitives>
struct SingleBandWalk {
    const T& tracer;
    const Primitives& primitives;
    const SingleBandView& v;

    // Longwave emissivity of global primitive k (k >= 0): its own when set, else 0.97.
    QARO_HD float emissivity(int32_t k) const {
        const PrimitiveThermalState& s = v.thermal;
        return (s.emissivity_count > 0 && k < s.emissivity_count) ? s.emissivities[k] : 0.97f;
    }

    // Thermal emission of global primitive k: its own temperature and emissivity
    // when set, else its material's temperature and emissivity 0.97.
    QARO_HD float emitted_radiance(int32_t k, int32_t material_id) const {
        if (k < 0) return 0.0f;
        const PrimitiveThermalState& s = v.thermal;
        float t = 0.0f;
        if (s.temperature_count > 0 && k < s.temperature_count)
            t = s.temperatures[k];
        else if (material_id >= 0 && material_id < v.scene.material_count)
            t = v.scene.materials[material_id].params[2];
        return t > 0.0f ? physiology::grey_body_emission(emissivity(k), t) * kEnergyInvPi : 0.0f;
    }

    // Longwave radiance arriving along `ray`: the sky, or the emission of the
    // surface met plus what it reflects, Lambertian on the side met.
    QARO_HD float longwave_radiance(StraightRay ray, RNG& rng) const {
        float radiance = 0.0f, throughput = 1.0f;
        for (int reflections = 0;; ++reflections) {
            const float3 direction = ray.direction;
            const backend::RayHit hit = trace_periodic(tracer, ray);
            if (!hit.hit) return radiance + throughput * v.sky_lw_radiance;
            const int32_t k = hit.global_primitive_id;
            radiance += throughput * emitted_radiance(k, hit.material_id);
            EnergyPrimitive met;
            const float rho = k >= 0 ? shared::grey_reflectance(emissivity(k)) : 0.0f;
            if (!(rho > 0.0f) || reflections == shared::kMaxLongwaveReflections || !primitives.met(hit, met))
                return radiance;
            throughput *= rho;
            if (shared::longwave_roulette_due(throughput))
                throughput = shared::longwave_roulette(throughput, rng.next_float());
            if (!(throughput > 0.0f)) return radiance;
            // The primitive's own normal, the same on every backend, turned to the side met.
            const float3 n = dot(direction, met.normal) <= 0.0f ? met.normal : -met.normal;
            ray = ray_leaving(hit, sample_cosine_about_normal(n, rng), tracer.window());
        }
    }

    // Radiance leaving the primitive of `hit` after one Lambertian reflection of sky and sun.
    QARO_HD float reflected_radiance(const backend::RayHit& hit) const {
        const int32_t k = hit.global_primitive_id;
        if (k < 0 || k >= v.n_primitives || v.sw_albedos == nullptr) return 0.0f;
        const float rho = v.sw_albedos[k];
        if (!(rho > 0.0f)) return 0.0f;
        float radiance = rho * v.sky_diffuse_radiance;
        const float e = v.sun_irradiance;
        EnergyPrimitive p;
        if (e > 0.0f && primitives.met(hit, p)) {
            const float c = dot(v.sun, p.normal);
            if (std::fabs(c) > 0.0f) {
                const float3 centroid = (p.v0 + p.v1 + p.v2) * (1.0f / 3.0f);
                if (!sun_occluded_periodic(tracer, ray_leaving_primitive(p, centroid, v.sun, tracer.window())))
                    radiance += rho * kEnergyInvPi * e * std::fabs(c);
            }
        }
        return radiance;
    }

    QARO_HD float incident_radiance(const StraightRay& ray, RNG& rng) const {
        if (v.band_type == 1) return longwave_radiance(ray, rng);
        const backend::RayHit hit = trace_periodic(tracer, ray);
        if (!hit.hit) return v.sky_diffuse_radiance;
        return reflected_radiance(hit);
    }

    // Direct sun on the face of normal n of primitive p at `point`, averaged over the sample points.
    QARO_HD float direct_sun(const EnergyPrimitive& p, const float3& point, const float3& n) const {
        if (v.band_type != 0) return 0.0f;
        const float e = v.sun_irradiance;
        if (!(e > 0.0f)) return 0.0f;
        const float c = dot(n, v.sun);
        if (!(c > 0.0f) || sun_occluded_periodic(tracer, ray_leaving_primitive(p, point, v.sun, tracer.window())))
            return 0.0f;
        return c * e / static_cast<float>(v.n_samples);
    }

    // Sample j of primitive i (geometry p): sink.add(face, value) receives its terms.
    template <typename Sink>
    QARO_HD void sample(int32_t i, const EnergyPrimitive& p, int32_t j, Sink& sink) const {
        const float3 n = p.normal;
        const float w = kEnergyPi / static_cast<float>(v.n_samples);
        const float window = tracer.window();
        RNG rng = energy_balance_stream(i, j);
        const float3 point = sample_triangle_point(p, rng);
        const float3 d = sample_cosine_about_normal(n, rng);
        sink.add(kTopFace, w * incident_radiance(ray_leaving_primitive(p, point, d, window), rng));
        sink.add(kTopFace, direct_sun(p, point, n));
        if (v.two_sided) {
            const float3 back = -n;
            const float3 d_back = sample_cosine_about_normal(back, rng);
            sink.add(kBottomFace, w * incident_radiance(ray_leaving_primitive(p, point, d_back, window), rng));
            sink.add(kBottomFace, direct_sun(p, point, back));
        }
    }
};

}  // namespace qaro::walks
