// Multiband shortwave energy-balance transport: per primitive and face, cosine-
// weighted sample rays follow a random walk of up to max_depth scattering events
// with per-band throughputs, next-event sun terms and the sky on escape.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/sky.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "core/walks/tile_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

constexpr float kInvPi = 0.31830987f;
constexpr int kMaxBands = kMaxEnergyBalanceBands;

struct BandValues {
    float v[kMaxBands];
};

struct MultibandRun {
    const EmbreeSceneManager& scene;
    const std::vector<backend::PrimitiveGeometry>& prims;
    SkySelection scene_sky;
    int B = 0;
    int32_t P = 0;
    int n_samples = 0;
    int max_depth = 0;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    float3 sun{0.0f, 0.0f, 1.0f};
    bool two_sided = false;
    const float* sw_albedos = nullptr;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const WorkerPool* pool = nullptr;  // samples stop early once it is stopping
    const float* sw_transmittance = nullptr;
    float window = 0.0f;  // of the rays leaving surfaces (core/shared/straight_ray.h)

    bool split_optics() const {
        return sw_reflectance != nullptr && sw_back_reflectance != nullptr && sw_transmittance != nullptr;
    }

    // Sky radiance of band b toward d: the caller's table, else its uniform sky, else the scene's sky.
    float sky(int b, const float3& d) const {
        if (sky_directional_table != nullptr)
            return static_cast<float>(evaluate_tabulated_sky(sky_directional_table, 0, &d, b));
        if (sky_diffuse_radiance != nullptr) return sky_diffuse_radiance[b];
        return static_cast<float>(evaluate_selected_sky(scene.spectral_params.data(), scene_sky, d, b));
    }

    // Reflectance and transmittance of primitive k per band, seen from the side of cos_in.
    void optics(int32_t k, float cos_in, BandValues& rho, BandValues& tau) const {
        for (int b = 0; b < B; ++b) {
            const size_t idx = static_cast<size_t>(b) * P + k;
            if (split_optics()) {
                rho.v[b] = std::clamp(cos_in < 0.0f ? sw_back_reflectance[idx] : sw_reflectance[idx], 0.0f, 1.0f);
                tau.v[b] = std::min(std::max(sw_transmittance[idx], 0.0f), 1.0f - rho.v[b]);
            } else if (sw_albedos != nullptr) {
                rho.v[b] = std::clamp(sw_albedos[idx], 0.0f, 1.0f);
                tau.v[b] = 0.0f;
            } else {
                rho.v[b] = tau.v[b] = 0.0f;
            }
        }
    }

    // Radiance per band arriving along `ray` (back along its direction).
    void gather(StraightRay ray, RNG& rng, BandValues& L) const {
        BandValues T;
        for (int b = 0; b < B; ++b) L.v[b] = 0.0f, T.v[b] = 1.0f;
        if (max_depth < 0) return;
        for (int depth = 0;; ++depth) {
            const float3 direction = ray.direction;
            const backend::HitRecord hit = walks::trace_periodic(EmbreeTracer(scene), ray);
            if (!hit.hit) {
                for (int b = 0; b < B; ++b) L.v[b] += T.v[b] * sky(b, direction);
                return;
            }
            if (depth == max_depth) return;
            const int32_t k = hit.global_primitive_id;
            if (k < 0 || k >= P) return;
            const float3 n = prims[k].normal;
            const float3 x = hit.position;
            const float cos_in = -dot(direction, n);
            float3 n_f = cos_in >= 0.0f ? n : -n;
            const float cs = dot(sun, n_f);
            const bool lit = sun_irradiance != nullptr && std::fabs(cs) > 0.0f &&
                             !walks::sun_occluded_periodic(EmbreeTracer(scene), ray_leaving(hit, sun, window));
            BandValues rho, tau;
            optics(k, cos_in, rho, tau);
            float R = 0.0f, Tm = 0.0f;
            for (int b = 0; b < B; ++b) R = std::max(R, rho.v[b]), Tm = std::max(Tm, tau.v[b]);
            if (lit)
                for (int b = 0; b < B; ++b)
                    L.v[b] += (cs >= 0.0f ? rho.v[b] : tau.v[b]) * T.v[b] * kInvPi * sun_irradiance[b] * std::fabs(cs);
            if (R + Tm <= 1e-8f) return;
            const float pR = R / (R + Tm);
            bool reflect = true;
            if (Tm > 1e-8f && R > 1e-8f) reflect = rng.next_float() < pR;
            else if (Tm > 1e-8f) reflect = false;
            if (reflect) {
                if (pR <= 1e-8f) return;
                for (int b = 0; b < B; ++b) T.v[b] = T.v[b] * rho.v[b] / pR;
            } else {
                const float pT = 1.0f - pR;
                if (pT <= 1e-8f) return;
                for (int b = 0; b < B; ++b) T.v[b] = T.v[b] * tau.v[b] / pT;
                n_f = -n_f;
            }
            float largest = 0.0f;
            for (int b = 0; b < B; ++b) largest = std::max(largest, T.v[b]);
            if (largest <= 1e-6f) return;
            ray = ray_leaving(hit, sample_cosine_about_normal(n_f, rng), window);
        }
    }

    // Sun on the face of normal n of primitive p at `point`: the fraction v of the
    // sample and its irradiance per band.
    void direct_sun(const backend::PrimitiveGeometry& p, const float3& point, const float3& n, float* face,
                    float& sunlit) const {
        const float c = dot(n, sun);
        if (!(c > 0.0f) || walks::sun_occluded_periodic(EmbreeTracer(scene), ray_leaving_primitive(scene, p, point, sun))) return;
        const float v = 1.0f / static_cast<float>(n_samples);
        sunlit += v;
        for (int b = 0; b < B; ++b) face[static_cast<size_t>(b) * P] += sun_irradiance[b] * v * c;
    }

    void primitive(int32_t i, float* top, float* bottom, float& sunlit) const {
        const backend::PrimitiveGeometry& p = prims[i];
        const float3 n = p.normal;
        const float w = 3.1415927f / static_cast<float>(n_samples);
        BandValues L;
        for (int32_t j = 0; j < n_samples; ++j) {
            if (pool != nullptr && pool->stopping_at(j)) return;
            RNG rng = energy_balance_stream(i, j);
            const float3 point = sample_triangle_point(p, rng);
            const float3 d = sample_cosine_about_normal(n, rng);
            gather(ray_leaving_primitive(scene, p, point, d), rng, L);
            for (int b = 0; b < B; ++b) top[static_cast<size_t>(b) * P] += w * L.v[b];
            if (two_sided) {
                const float3 d_back = sample_cosine_about_normal(-n, rng);
                gather(ray_leaving_primitive(scene, p, point, d_back), rng, L);
                for (int b = 0; b < B; ++b) bottom[static_cast<size_t>(b) * P] += w * L.v[b];
            }
            if (sun_irradiance == nullptr) continue;
            direct_sun(p, point, n, top, sunlit);
            if (two_sided) direct_sun(p, point, -n, bottom, sunlit);
        }
    }
};

}  // namespace

EnergyBalanceRadiationResult render_energy_balance_multiband(
    EmbreeSceneManager& scene, int n_bands, int n_samples, int max_depth, const float* sun_irradiance,
    const float* sky_diffuse_radiance, const float* sky_directional_table, float sun_dir_x, float sun_dir_y,
    float sun_dir_z, bool two_sided, const float* sw_albedos, const float* sw_reflectance,
    const float* sw_back_reflectance, const float* sw_transmittance, int threads) {
    // Each sample ray carries its per-band radiance and throughput on the stack.
    if (n_bands < 0 || n_bands > kMaxBands)
        throw std::invalid_argument("Embree multiband energy balance n_bands must be between 0 and 64");
    check_energy_balance_request(n_samples, sun_dir_x, sun_dir_y, sun_dir_z);
    const int32_t P = static_cast<int32_t>(scene.n_primitives());
    const size_t BP = static_cast<size_t>(n_bands) * static_cast<size_t>(P);
    EnergyBalanceRadiationResult result;
    result.top.assign(BP, 0.0f);
    if (two_sided) result.bottom.assign(BP, 0.0f);
    result.sunlit_fraction.assign(P, 0.0f);
    if (P < 1 || n_bands < 1) return result;
    require_built_scene(scene);
    if (sky_directional_table == nullptr && sky_diffuse_radiance == nullptr) require_scene_sky_bands(scene, n_bands);
    const int N = resolve_worker_count(threads);
    const std::vector<backend::PrimitiveGeometry> prims = scene.primitive_geometry();
    MultibandRun run{scene, prims, scene.sky_selection()};
    run.B = n_bands;
    run.P = P;
    run.n_samples = n_samples;
    run.max_depth = max_depth;
    run.sun_irradiance = sun_irradiance;
    run.sky_diffuse_radiance = sky_diffuse_radiance;
    run.sky_directional_table = sky_directional_table;
    run.sun = unit_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    run.two_sided = two_sided;
    run.sw_albedos = sw_albedos;
    run.sw_reflectance = sw_reflectance;
    run.sw_back_reflectance = sw_back_reflectance;
    run.sw_transmittance = sw_transmittance;
    run.window = scene.surface_window();

    std::vector<std::vector<float>> top(N, std::vector<float>(BP, 0.0f));
    std::vector<std::vector<float>> bottom(two_sided ? N : 0, std::vector<float>(BP, 0.0f));
    std::vector<std::vector<float>> sunlit(N, std::vector<float>(P, 0.0f));
    std::atomic<int32_t> next{0};
    WorkerPool pool(N);
    run.pool = &pool;
    pool.run([&](int k) {
        for (int32_t i = next.fetch_add(1); i < P && !pool.stopping(); i = next.fetch_add(1)) {
            if (n_samples < 1) continue;
            run.primitive(i, top[k].data() + i, two_sided ? bottom[k].data() + i : nullptr, sunlit[k][i]);
        }
    });
    for (int k = 0; k < N; ++k) {
        for (size_t x = 0; x < BP; ++x) result.top[x] += top[k][x];
        if (two_sided)
            for (size_t x = 0; x < BP; ++x) result.bottom[x] += bottom[k][x];
        for (int32_t i = 0; i < P; ++i) result.sunlit_fraction[i] += sunlit[k][i];
    }
    return result;
}

}  // namespace qaro::embree
