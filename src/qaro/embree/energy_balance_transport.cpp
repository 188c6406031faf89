// Single-band energy-balance transport: per primitive and face, cosine-weighted
// sample rays gather the sky, the surfaces' emission (longwave) or one
// Lambertian reflection of sun and sky (shortwave), plus the visible direct sun.
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/physiology/leaf_model.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "core/walks/tile_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

constexpr float kInvPi = 0.31830987f;

struct SingleBandRun {
    const EmbreeSceneManager& scene;
    const std::vector<backend::PrimitiveGeometry>& prims;
    int n_samples = 0;
    int band_type = 0;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    float sky_lw_radiance = 0.0f;
    float3 sun{0.0f, 0.0f, 1.0f};
    bool two_sided = false;
    const float* sw_albedos = nullptr;
    const WorkerPool* pool = nullptr;  // samples stop early once it is stopping

    float sky_diffuse() const { return sky_diffuse_radiance != nullptr ? sky_diffuse_radiance[0] : 0.0f; }
    float sun_value() const { return sun_irradiance != nullptr ? sun_irradiance[0] : 0.0f; }

    // Thermal emission of global primitive k: its own temperature and emissivity
    // when set, else its material's temperature and emissivity 0.97.
    float emitted_radiance(int32_t k, int32_t material_id) const {
        if (k < 0) return 0.0f;
        const size_t i = static_cast<size_t>(k);
        float t = 0.0f;
        if (!scene.primitive_temperatures.empty() && i < scene.primitive_temperatures.size())
            t = scene.primitive_temperatures[i];
        else if (material_id >= 0 && static_cast<size_t>(material_id) < scene.materials.size())
            t = scene.materials[material_id].params[2];
        const float emissivity = (!scene.primitive_emissivities.empty() && i < scene.primitive_emissivities.size())
                                     ? scene.primitive_emissivities[i]
                                     : 0.97f;
        return t > 0.0f ? physiology::grey_body_emission(emissivity, t) * kInvPi : 0.0f;
    }

    // Radiance leaving primitive k after one Lambertian reflection of sky and sun.
    float reflected_radiance(int32_t k) const {
        if (k < 0 || static_cast<size_t>(k) >= prims.size() || sw_albedos == nullptr) return 0.0f;
        const float rho = sw_albedos[k];
        if (!(rho > 0.0f)) return 0.0f;
        float radiance = rho * sky_diffuse();
        const float e = sun_value();
        if (e > 0.0f) {
            const backend::PrimitiveGeometry& p = prims[k];
            const float c = dot(sun, p.normal);
            if (std::fabs(c) > 0.0f) {
                const float3 centroid = (p.v0 + p.v1 + p.v2) * (1.0f / 3.0f);
                if (!walks::sun_occluded_periodic(EmbreeTracer(scene), ray_leaving_primitive(scene, p, centroid, sun)))
                    radiance += rho * kInvPi * e * std::fabs(c);
            }
        }
        return radiance;
    }

    float incident_radiance(const StraightRay& ray) const {
        const backend::HitRecord hit = walks::trace_periodic(EmbreeTracer(scene), ray);
        if (!hit.hit) return band_type == 1 ? sky_lw_radiance : sky_diffuse();
        if (band_type == 1) return emitted_radiance(hit.global_primitive_id, hit.material_id);
        return reflected_radiance(hit.global_primitive_id);
    }

    // Direct sun on the face of normal n of primitive p at `point`, averaged over the sample points.
    float direct_sun(const backend::PrimitiveGeometry& p, const float3& point, const float3& n) const {
        if (band_type != 0) return 0.0f;
        const float e = sun_value();
        if (!(e > 0.0f)) return 0.0f;
        const float c = dot(n, sun);
        if (!(c > 0.0f) || walks::sun_occluded_periodic(EmbreeTracer(scene), ray_leaving_primitive(scene, p, point, sun))) return 0.0f;
        return c * e / static_cast<float>(n_samples);
    }

    void primitive(int32_t i, float& top, float& bottom) const {
        const backend::PrimitiveGeometry& p = prims[i];
        const float3 n = p.normal;
        const float w = 3.1415927f / static_cast<float>(n_samples);
        for (int32_t j = 0; j < n_samples; ++j) {
            if (pool != nullptr && pool->stopping_at(j)) return;
            RNG rng = energy_balance_stream(i, j);
            const float3 point = sample_triangle_point(p, rng);
            const float3 d = sample_cosine_about_normal(n, rng);
            top += w * incident_radiance(ray_leaving_primitive(scene, p, point, d));
            top += direct_sun(p, point, n);
            if (two_sided) {
                const float3 back = -n;
                const float3 d_back = sample_cosine_about_normal(back, rng);
                bottom += w * incident_radiance(ray_leaving_primitive(scene, p, point, d_back));
                bottom += direct_sun(p, point, back);
            }
        }
    }
};

}  // namespace

EnergyBalanceRadiationResult render_energy_balance(EmbreeSceneManager& scene, int n_samples, int max_depth,
                                                   int band_type, const float* sun_irradiance,
                                                   const float* sky_diffuse_radiance, float sky_lw_radiance,
                                                   float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                                   const float* sw_albedos, const float* sw_reflectance,
                                                   const float* sw_back_reflectance, const float* sw_transmittance,
                                                   int threads) {
    (void)max_depth, (void)sw_reflectance, (void)sw_back_reflectance, (void)sw_transmittance;
    check_energy_balance_request(n_samples, sun_dir_x, sun_dir_y, sun_dir_z);
    const int32_t P = static_cast<int32_t>(scene.n_primitives());
    EnergyBalanceRadiationResult result;
    result.top.assign(P, 0.0f);
    if (two_sided) result.bottom.assign(P, 0.0f);
    if (P < 1) return result;
    require_built_scene(scene);
    const int N = resolve_worker_count(threads);
    const std::vector<backend::PrimitiveGeometry> prims = scene.primitive_geometry();
    WorkerPool pool(N);
    const SingleBandRun run{scene,           prims,          n_samples,
                            band_type,       sun_irradiance, sky_diffuse_radiance,
                            sky_lw_radiance, unit_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z),
                            two_sided,       sw_albedos,     &pool};

    std::vector<std::vector<float>> top(N, std::vector<float>(P, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? N : 0, std::vector<float>(P, 0.0f));
    std::atomic<int32_t> next{0};
    pool.run([&](int k) {
        float unused = 0.0f;
        for (int32_t i = next.fetch_add(1); i < P && !pool.stopping(); i = next.fetch_add(1)) {
            if (n_samples < 1) continue;
            run.primitive(i, top[k][i], two_sided ? bottom[k][i] : unused);
        }
    });
    for (int k = 0; k < N; ++k)
        for (int32_t i = 0; i < P; ++i) {
            result.top[i] += top[k][i];
            if (two_sided) result.bottom[i] += bottom[k][i];
        }
    return result;
}

}  // namespace qaro::embree
