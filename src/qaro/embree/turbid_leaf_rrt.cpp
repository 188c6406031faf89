// Turbid-leaf reverse transport: analog random walks through triangle surfaces
// and optical turbid media (free paths, leaf orientations, absorption,
// reflection, transmission), with sun next-event estimates through media and
// leaves, optional grey emission and the sky on escape.
#include "embree/turbid_leaf_rrt.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/input_checks.hpp"
#include "core/leaf_normal.hpp"
#include "core/radiation_input_checks.hpp"
#include "core/optical_turbid.hpp"
#include "core/turbid_leaf_lists.hpp"
#include "core/physiology/leaf_model.hpp"
#include "core/sampling.hpp"
#include "core/sky.hpp"
#include "embree/energy_balance_sampling.hpp"
#include "embree/energy_balance_transport.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"
#include "embree/worker_pool.hpp"

namespace qaro::embree {
namespace {

constexpr float kInvPi = 0.31830987f;
constexpr int kMaxSunSteps = 128;
constexpr float kDefaultEmissivity = 0.98f;

struct SunTransmittance {
    float medium = 1.0f;   // Tm: attenuation by the media along the sun path
    float surface = 1.0f;  // Ts: transmittance of the leaves crossed
    bool met_surface = false;
};

struct Optics {
    float rho = 0.0f;
    float tau = 0.0f;
    float absorb = 1.0f;
};

// Crossing a boundary of (m, instance), decided by the side it is met from:
// leaving removes the pair, entering adds it; false when the list is full.
bool cross_medium(ActiveMediaList& list, int32_t m, int32_t instance, bool leaving) {
    for (int e = 0; e < list.count; ++e) {
        if (list.medium_ids[e] != m || list.instance_ids[e] != instance) continue;
        if (!leaving) return true;
        for (int k = e; k + 1 < list.count; ++k) {
            list.medium_ids[k] = list.medium_ids[k + 1];
            list.instance_ids[k] = list.instance_ids[k + 1];
            list.values[k] = list.values[k + 1];
        }
        --list.count;
        return true;
    }
    if (leaving) return true;
    if (list.count >= kMaxActiveTurbidMedia) return false;
    list.medium_ids[list.count] = m;
    list.instance_ids[list.count] = instance;
    list.values[list.count] = 0.0f;
    ++list.count;
    return true;
}

struct RrtRun {
    const EmbreeSceneManager& scene;
    const TurbidLeafRRTParams& p;
    SkySelection scene_sky;
    int32_t M = 0;  // optical turbid media
    int32_t I = 0;  // instances
    int32_t B = 0;
    float3 sun{0.0f, 0.0f, 1.0f};
    float window = 0.0f;     // of the rays leaving surfaces (core/shared/straight_ray.h)
    bool sun_usable = true;  // a zero sun direction gives no direction: every sun term drops out
    const WorkerPool* pool = nullptr;  // rays stop early once it is stopping

    // The sun of band b takes part: given, positive and with a usable direction.
    bool has_sun(int b) const { return sun_usable && p.sun_irradiance != nullptr && p.sun_irradiance[b] > 0.0f; }

    bool valid_medium(int32_t m) const { return m >= 0 && m < M; }
    bool valid_instance(int32_t i) const { return i >= 0 && i < I; }

    // The list's entries that name a medium of the scene, in list order; the
    // others never take part in extinction or in the choice of a leaf.
    struct ValidMedia {
        int32_t ids[kMaxActiveTurbidMedia];
        int slots[kMaxActiveTurbidMedia];
        int count = 0;
    };

    ValidMedia valid_media(const ActiveMediaList& list) const {
        ValidMedia v;
        for (int e = 0; e < list.count; ++e)
            if (valid_medium(list.medium_ids[e])) v.ids[v.count] = list.medium_ids[e], v.slots[v.count++] = e;
        return v;
    }

    // Free path of a ray through the list's media from the distance number u,
    // and with the selection number v the slot of the medium whose leaf was met.
    TurbidFreePathSample free_path(const ValidMedia& v, const float3& d, float u, float selection) const {
        const float direction[3] = {d.x, d.y, d.z};
        return sample_turbid_free_path(scene.optical_media.data(), M, v.ids, v.count, direction, u, selection);
    }

    // Medium of the surface's material, or -1 when the surface bounds no medium.
    int32_t boundary_medium(int32_t material) const {
        const auto& ids = scene.material_medium_ids();
        return (material >= 0 && static_cast<size_t>(material) < ids.size()) ? ids[material] : -1;
    }

    // Goes past the boundary of medium m that `hit` met; false when the list overflows.
    bool cross_boundary(ActiveMediaList& list, int32_t m, const backend::HitRecord& hit) const {
        const bool leaving = valid_medium(m) && scene.optical_media[m].orientation == (hit.is_back_face ? 1 : -1);
        return cross_medium(list, m, hit.instance_id, leaving);
    }

    // Optics of a surface material for band b, seen by a ray of direction d.
    // Materials other than opaque diffuse (0) and leaves (13) are black; a
    // spectral block the table does not hold falls back to the scalar values.
    Optics surface_optics(int32_t material, const float3& d, const float3& shading_normal, int b) const {
        Optics o;
        if (material < 0 || static_cast<size_t>(material) >= scene.materials.size()) return o;
        const MaterialData& mat = scene.materials[material];
        const bool leaf = mat.type == MaterialType::leaf;
        if (!leaf && mat.type != MaterialType::diffuse) return o;
        const size_t blocks = leaf ? 3 : 1;
        const std::vector<float>& table = scene.spectral_params;
        const bool spectral = mat.spectral_offset >= 0 &&
                              static_cast<size_t>(mat.spectral_offset) + blocks * B <= table.size();
        float rho = mat.params[0], tau_raw = leaf ? mat.params[1] : 0.0f;
        if (spectral) {
            const size_t base = static_cast<size_t>(mat.spectral_offset);
            const bool front = !leaf || -dot(d, shading_normal) >= 0.0f;
            rho = table[base + (front ? 0 : B) + b];
            if (leaf) tau_raw = table[base + 2 * static_cast<size_t>(B) + b];
        }
        o.rho = std::clamp(rho, 0.0f, 1.0f);
        o.tau = leaf ? std::min(std::max(tau_raw, 0.0f), 1.0f - o.rho) : 0.0f;
        o.absorb = std::max(1.0f - o.rho - o.tau, 0.0f);
        return o;
    }

    float instance_emissivity(int32_t inst) const {
        if (p.instance_emissivity != nullptr && valid_instance(inst))
            return std::clamp(p.instance_emissivity[inst], 0.0f, 1.0f);
        return kDefaultEmissivity;
    }

    float sky(int b, const float3& d) const {
        if (p.sky_directional_table != nullptr)
            return static_cast<float>(evaluate_tabulated_sky(p.sky_directional_table, 0, &d, b));
        if (p.sky_diffuse_radiance != nullptr) return p.sky_diffuse_radiance[b];
        return static_cast<float>(evaluate_selected_sky(scene.spectral_params.data(), scene_sky, d, b));
    }

    // Transmittance toward the sun along `ray` through media and leaves.
    SunTransmittance sun_step(StraightRay ray, int b, ActiveMediaList list) const {
        SunTransmittance out;
        ray = walks::ray_into_tile(EmbreeTracer(scene), ray);
        int32_t wraps = 0;
        for (int step = 0; step < kMaxSunSteps; ++step) {
            const backend::HitRecord hit = walks::trace_in_tile(EmbreeTracer(scene), ray, 1e30f, wraps);
            // The wall, when nothing comes before it or a medium's face lies on it.
            walks::TileWrap wrap;
            const bool at_wall = walks::next_tile_wrap(EmbreeTracer(scene), ray, wraps, wrap) &&
                                 (!hit.hit || (boundary_medium(hit.material_id) >= 0 &&
                                               hit.t + scene.surface_window() >= wrap.distance));
            if (!hit.hit && !at_wall) return out;
            if (list.count > 0) {
                const float sigma = free_path(valid_media(list), sun, 0.0f, 0.0f).sigma_total;
                out.medium *= std::exp(-sigma * length_to(ray, at_wall ? wrap.distance : hit.t));
                if (out.medium < 1e-6f) {
                    out.medium = 0.0f;
                    return out;
                }
            }
            if (at_wall) {  // the volumes go on across the opposite wall
                ray = wrap.ray;
                ++wraps;
                continue;
            }
            const int32_t mat = hit.material_id;
            if (mat < 0) {
                out.met_surface = true;
                out.surface = 0.0f;
                return out;
            }
            const int32_t m = boundary_medium(mat);
            if (m >= 0) {
                if (!cross_boundary(list, m, hit)) {
                    out.medium = out.surface = 0.0f;
                    return out;
                }
            } else {
                out.met_surface = true;
                const bool is_leaf = static_cast<size_t>(mat) < scene.materials.size() &&
                                     scene.materials[mat].type == MaterialType::leaf;
                const float tau = is_leaf ? surface_optics(mat, sun, hit.normal, b).tau : 0.0f;
                if (tau <= 0.0f || out.surface * tau < 1e-6f) {
                    out.surface = 0.0f;
                    return out;
                }
                out.surface *= tau;
            }
            meet(ray, hit);
        }
        out.medium = out.surface = 0.0f;
        return out;
    }

    // Sun next-event estimate along `toward_sun` (from the scatterer) for a scatterer facing n_f.
    float sun_next_event(const StraightRay& toward_sun, const float3& n_f, const Optics& o, int b,
                         const ActiveMediaList& list) const {
        if (!has_sun(b)) return 0.0f;
        const float e = p.sun_irradiance[b];
        const float cs = dot(sun, n_f);
        const float weight = cs < 0.0f ? o.tau : o.rho;
        if (!(std::fabs(cs) > 0.0f) || !(weight > 0.0f)) return 0.0f;
        const SunTransmittance t = sun_step(toward_sun, b, list);
        return e * weight * kInvPi * std::fabs(cs) * t.medium * t.surface;
    }

    Optics leaf_optics(int32_t m, float dn, int b) const {
        Optics o;
        if (p.medium_reflectance == nullptr || p.medium_back_reflectance == nullptr ||
            p.medium_transmittance == nullptr)
            return o;
        const size_t k = static_cast<size_t>(m) * B + b;
        o.rho = std::clamp(dn >= 0.0f ? p.medium_reflectance[k] : p.medium_back_reflectance[k], 0.0f, 1.0f);
        o.tau = std::min(std::max(p.medium_transmittance[k], 0.0f), 1.0f - o.rho);
        o.absorb = std::max(1.0f - o.rho - o.tau, 0.0f);
        return o;
    }

    static void make_grey_emitter(Optics& o, float emissivity) {
        o.rho = 1.0f - emissivity;
        o.tau = 0.0f;
        o.absorb = emissivity;
    }

    // Thermal emission of a surface hit: the instance's radiance when given and
    // positive, else the primitive's own temperature and emissivity.
    float surface_emission(const backend::HitRecord& hit, float& emissivity) const {
        const int32_t inst = hit.instance_id;
        if (p.instance_lw_radiance != nullptr && valid_instance(inst) && p.instance_lw_radiance[inst] > 0.0f)
            return p.instance_lw_radiance[inst];
        const int32_t g = hit.global_primitive_id;
        if (g < 0 || static_cast<size_t>(g) >= scene.primitive_temperatures.size()) return 0.0f;
        if (static_cast<size_t>(g) < scene.primitive_emissivities.size()) emissivity = scene.primitive_emissivities[g];
        return physiology::grey_body_emission(emissivity, scene.primitive_temperatures[g]) * kInvPi;
    }

    // Radiance along one ray of band b (analog walk, weight 1 per event).
    float trace(StraightRay ray, int b, RNG& rng, ActiveMediaList list) const {
        float L = 0.0f;
        for (int depth = 0; depth < p.max_depth; ++depth) {
            const float3 d = ray.direction;
            const backend::HitRecord hit = scene.trace_straight(ray, 1e30f);
            ValidMedia media;
            float u_path = 0.0f, distance = 3.4028235e38f;
            bool collision = false;
            if (list.count > 0) {
                u_path = rng.next_float();
                media = valid_media(list);
                distance = free_path(media, d, u_path, 0.0f).distance;
                collision = distance < length_to(ray, hit.hit ? hit.t : 1e16f);
            }
            float3 x, n_f;
            Optics o;
            if (collision) {
                x = shared::straight_ray_point(ray, reached(ray) + distance);
                const int slot = media.slots[free_path(media, d, u_path, rng.next_float()).selected_slot];
                const int32_t m = list.medium_ids[slot], inst = list.instance_ids[slot];
                const LeafNormalSample leaf = sample_leaf_normal(scene.optical_media[m].leaf_angle_type, d, rng);
                const float dn = -dot(d, leaf.drawn);
                n_f = leaf.facing;
                o = leaf_optics(m, dn, b);
                if (p.thermal_mode) {
                    if (p.instance_lw_radiance != nullptr && valid_instance(inst)) L += p.instance_lw_radiance[inst];
                    make_grey_emitter(o, instance_emissivity(inst));
                }
            } else if (hit.hit) {
                x = hit.position;
                const int32_t m = boundary_medium(hit.material_id);
                if (m >= 0) {
                    if (!cross_boundary(list, m, hit)) return L;
                    meet(ray, hit);
                    continue;
                }
                n_f = -dot(d, hit.normal) >= 0.0f ? hit.normal : -hit.normal;
                o = surface_optics(hit.material_id, d, hit.normal, b);
                if (p.thermal_mode) {
                    float emissivity = instance_emissivity(hit.instance_id);
                    L += surface_emission(hit, emissivity);
                    make_grey_emitter(o, emissivity);
                }
            } else {
                return L + sky(b, d);
            }
            L += sun_next_event(collision ? ray_from_point(x, sun) : ray_leaving(hit, sun, window), n_f, o, b,
                                list);
            const float u = rng.next_float();
            if (u < o.absorb) return L;
            const float3 next = sample_cosine_about_normal(u < o.absorb + o.rho ? n_f : -n_f, rng);
            ray = collision ? ray_from_point(x, next) : ray_leaving(hit, next, window);
        }
        return L;
    }

    ActiveMediaList initial_media(int32_t i) const {
        ActiveMediaList list;
        const bool active_lists =
            p.active_medium_offsets != nullptr && p.active_medium_ids != nullptr && p.active_instance_ids != nullptr;
        if (active_lists && p.active_medium_offsets[i + 1] > p.active_medium_offsets[i]) {
            for (int32_t e = p.active_medium_offsets[i];
                 e < p.active_medium_offsets[i + 1] && list.count < kMaxActiveTurbidMedia; ++e) {
                list.medium_ids[list.count] = p.active_medium_ids[e];
                list.instance_ids[list.count] = p.active_instance_ids[e];
                ++list.count;
            }
        } else if (p.medium_ids[i] >= 0) {
            list.medium_ids[0] = p.medium_ids[i];
            list.instance_ids[0] = p.instance_ids != nullptr ? p.instance_ids[i] : -1;
            list.count = 1;
        }
        return list;
    }

    struct Accumulators {
        std::vector<float> top, bottom, direct_top, direct_bottom, sunlit;
    };

    void sample(int32_t i, Accumulators& acc) const {
        const int32_t n = p.n_samples, R = p.rays_per_sample;
        if (R < 1) return;
        const float3 pos{p.positions[3 * i], p.positions[3 * i + 1], p.positions[3 * i + 2]};
        const float3 raw{p.normals[3 * i], p.normals[3 * i + 1], p.normals[3 * i + 2]};
        const float len = length(raw);
        const float3 nrm{raw.x / len, raw.y / len, raw.z / len};
        const ActiveMediaList list = initial_media(i);
        // Streams follow the sample, not the worker that happens to trace it, so a
        // seed gives the same result on every run and the coupling loops that
        // repeat a transport see changes of temperature rather than of streams.
        const uint64_t initseq = 7919ull * static_cast<uint64_t>(i) + 17ull;
        const float weight = 3.1415927f / static_cast<float>(R);
        for (int32_t b = 0; b < B; ++b) {
            const size_t k = static_cast<size_t>(b) * n + i;
            const uint64_t base = 1000003ull * static_cast<uint64_t>(i) + 9176ull * static_cast<uint64_t>(b);
            for (int32_t j = 0; j < R; ++j) {
                if (pool != nullptr && pool->stopping_at(j)) return;
                RNG rng((base + static_cast<uint64_t>(j)) ^ p.seed, initseq);
                const float3 d = sample_cosine_about_normal(nrm, rng);
                acc.top[k] += trace(ray_from_point(pos, d), b, rng, list) * weight;
                const float3 d_back = sample_cosine_about_normal(-nrm, rng);
                acc.bottom[k] += trace(ray_from_point(pos, d_back), b, rng, list) * weight;
                if (j != 0 || !has_sun(b)) continue;
                const SunTransmittance t = sun_step(ray_from_point(pos, sun), b, list);
                const float c = dot(sun, nrm);
                const float s = std::fabs(c) * p.sun_irradiance[b] * t.surface;
                (c < 0.0f ? acc.bottom : acc.top)[k] += s * t.medium;
                if (!t.met_surface) (c < 0.0f ? acc.direct_bottom : acc.direct_top)[k] += s;
                if (b == 0) acc.sunlit[i] = t.met_surface ? 0.0f : t.medium;
            }
        }
    }
};

bool all_finite(const float* values, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        if (!std::isfinite(values[k])) return false;
    return true;
}

bool all_bounded(const float* values, int64_t count) {
    for (int64_t k = 0; k < count; ++k)
        if (!backend::is_bounded(values[k])) return false;
    return true;
}

// Every leaf normal is finite and long enough to normalise.
bool normals_usable(const float* normals, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float3 v{normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]};
        if (!all_bounded(&normals[3 * i], 3) || !(length(v) >= backend::kMinDirectionLength)) return false;
    }
    return true;
}

}  // namespace

void validate_turbid_leaf_rrt_params(const TurbidLeafRRTParams& p, int32_t M, int32_t I) {
    if (p.n_samples < 0 || p.n_bands < 0 || p.n_active_entries < 0)
        throw std::invalid_argument("Turbid leaf RRT sample, band and active-entry counts cannot be negative");
    if (p.n_active_instance_entries != p.n_active_entries)
        throw std::invalid_argument("Turbid leaf RRT active medium/instance id arrays must match");
    if (static_cast<int64_t>(p.n_samples) * p.n_bands >= (int64_t{1} << 31))
        throw std::invalid_argument("Turbid leaf RRT n_samples * n_bands must stay below 2^31");
    backend::require_positive_count(p.rays_per_sample, "rays_per_sample");
    // Rays must start at finite points within the coordinate bound and leave in finite directions.
    if (!all_bounded(p.positions, int64_t{3} * p.n_samples))
        throw std::invalid_argument("Turbid leaf RRT positions must be finite and at most 1e9 in magnitude");
    if (!normals_usable(p.normals, p.n_samples))
        throw std::invalid_argument("Turbid leaf RRT normals must be finite and nonzero");
    if (!all_finite(p.sun_dir, 3)) throw std::invalid_argument("Turbid leaf RRT sun direction must be finite");
    backend::require_sun_direction(p.sun_dir[0], p.sun_dir[1], p.sun_dir[2]);
    const size_t B = static_cast<size_t>(p.n_bands), MB = static_cast<size_t>(M) * B, n_instances = I;
    backend::require_leaf_transport_inputs(
        {{p.sun_irradiance, B}, {p.sky_diffuse_radiance, B}, {p.sky_directional_table, B * kSkyTableSize},
         {p.medium_reflectance, MB}, {p.medium_back_reflectance, MB}, {p.medium_transmittance, MB},
         {p.instance_lw_radiance, n_instances}, {p.instance_emissivity, n_instances}},
        p.thermal_mode);
    backend::require_turbid_leaf_lists(backend::turbid_leaf_lists_of(p, p.n_active_entries), M, I);
}

void validate_turbid_leaf_rrt_params(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& p) {
    validate_turbid_leaf_rrt_params(p, static_cast<int32_t>(scene.num_optical_turbid_media()),
                                    static_cast<int32_t>(scene.num_instances()));
}

TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(EmbreeSceneManager& scene, const TurbidLeafRRTParams& params) {
    validate_turbid_leaf_rrt_params(scene, params);
    const int32_t n = params.n_samples, B = params.n_bands;
    const size_t nB = static_cast<size_t>(n) * static_cast<size_t>(B);
    TurbidLeafRRTResult result;
    result.top.assign(nB, 0.0f);
    result.bottom.assign(nB, 0.0f);
    result.direct_top.assign(nB, 0.0f);
    result.direct_bottom.assign(nB, 0.0f);
    result.sunlit_probability.assign(static_cast<size_t>(n), 0.0f);
    if (n < 1 || B < 1) return result;
    require_built_scene(scene, "turbid leaf reverse transport");
    if (params.sky_directional_table == nullptr && params.sky_diffuse_radiance == nullptr)
        require_scene_sky_bands(scene, B);

    RrtRun run{scene, params, scene.sky_selection()};
    run.M = static_cast<int32_t>(scene.num_optical_turbid_media());
    run.I = static_cast<int32_t>(scene.num_instances());
    run.B = B;
    run.sun = unit_sun_direction(params.sun_dir[0], params.sun_dir[1], params.sun_dir[2]);
    run.window = scene.surface_window();
    run.sun_usable = std::isfinite(run.sun.x) && std::isfinite(run.sun.y) && std::isfinite(run.sun.z);
    const int N = resolve_worker_count(0);
    std::vector<RrtRun::Accumulators> acc(N);
    for (RrtRun::Accumulators& a : acc) {
        for (auto* v : {&a.top, &a.bottom, &a.direct_top, &a.direct_bottom}) v->assign(nB, 0.0f);
        a.sunlit.assign(static_cast<size_t>(n), 0.0f);
    }
    std::atomic<int32_t> next{0};
    WorkerPool pool(N);
    run.pool = &pool;
    pool.run([&](int k) {
        for (int32_t i = next.fetch_add(1); i < n && !pool.stopping(); i = next.fetch_add(1)) run.sample(i, acc[k]);
    });
    for (const RrtRun::Accumulators& a : acc) {
        for (size_t x = 0; x < nB; ++x) {
            result.top[x] += a.top[x];
            result.bottom[x] += a.bottom[x];
            result.direct_top[x] += a.direct_top[x];
            result.direct_bottom[x] += a.direct_bottom[x];
        }
        for (int32_t i = 0; i < n; ++i) result.sunlit_probability[i] += a.sunlit[i];
    }
    return result;
}

}  // namespace qaro::embree
