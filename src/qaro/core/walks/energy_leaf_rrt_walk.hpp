#pragma once
// The turbid-leaf reverse transport walk: analog random walks from a virtual
// leaf through triangle surfaces and optical turbid media (free paths, leaf
// orientations, absorption, reflection, transmission), with sun next-event
// estimates through media and leaves, optional grey emission and the sky on
// escape. Shared by the CPU run and the OptiX turbid-leaf program.
#include <cmath>
#include <cstdint>

#include "core/leaf_normal.hpp"
#include "core/optical_turbid.hpp"
#include "core/physiology/leaf_model.hpp"
#include "core/sampling.hpp"
#include "core/sky.hpp"
#include "core/straight_rays.hpp"
#include "core/walks/energy_walk.hpp"

namespace qaro::walks {

constexpr int kMaxLeafSunSteps = 128;
constexpr float kDefaultLeafEmissivity = 0.98f;

// The media a path point lies in: (medium, instance) pairs.
struct ActiveMediaList {
    int32_t count = 0;
    int32_t medium_ids[kMaxActiveTurbidMedia] = {};
    int32_t instance_ids[kMaxActiveTurbidMedia] = {};
};

// Crossing a boundary of (m, instance), decided by the side it is met from:
// leaving removes the pair, entering adds it; false when the list is full.
QARO_HD bool cross_medium(ActiveMediaList& list, int32_t m, int32_t instance, bool leaving) {
    for (int e = 0; e < list.count; ++e) {
        if (list.medium_ids[e] != m || list.instance_ids[e] != instance) continue;
        if (!leaving) return true;
        for (int k = e; k + 1 < list.count; ++k) {
            list.medium_ids[k] = list.medium_ids[k + 1];
            list.instance_ids[k] = list.instance_ids[k + 1];
        }
        --list.count;
        return true;
    }
    if (leaving) return true;
    if (list.count >= kMaxActiveTurbidMedia) return false;
    list.medium_ids[list.count] = m;
    list.instance_ids[list.count] = instance;
    ++list.count;
    return true;
}

// What the walk reads besides the scene (n samples, B bands, M media, I
// instances); null pointers mean absent where allowed.
struct LeafRrtView {
    SceneView scene;
    int64_t spectral_count = 0;  // values of the scene's spectral table
    PrimitiveThermalState thermal;
    const float* positions = nullptr;            // 3 n
    const float* normals = nullptr;              // 3 n, any length
    const int32_t* medium_ids = nullptr;         // n, -1 none
    const int32_t* instance_ids = nullptr;       // n, null: -1
    const int32_t* active_medium_offsets = nullptr;  // n + 1
    const int32_t* active_medium_ids = nullptr;
    const int32_t* active_instance_ids = nullptr;
    int32_t n_samples = 0;
    int32_t n_bands = 0;
    int32_t instance_count = 0;
    int32_t rays_per_sample = 0;
    int32_t max_depth = 0;
    uint64_t seed = 0;
    const float* sun_irradiance = nullptr;         // B, null: no sun
    const float* sky_diffuse_radiance = nullptr;   // B
    const float* sky_directional_table = nullptr;  // 512 B
    const float* medium_reflectance = nullptr;       // M B, medium-major
    const float* medium_back_reflectance = nullptr;  // M B
    const float* medium_transmittance = nullptr;     // M B
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // I
    const float* instance_emissivity = nullptr;   // I
    float3 sun{0.0f, 0.0f, 1.0f};                 // unit, toward the sun
    bool sun_usable = true;  // a zero sun direction gives no direction: every sun term drops out
};

// Where a leaf sample's rays start.
struct LeafStart {
    float3 position{0.0f, 0.0f, 0.0f};
    float3 normal{0.0f, 0.0f, 1.0f};
    ActiveMediaList media;
};

// The four per-band results of a sample.
enum LeafResult : int { kLeafTop = 0, kLeafBottom = 1, kLeafDirectTop = 2, kLeafDirectBottom = 3 };

struct SunTransmittance {
    float medium = 1.0f;   // attenuation by the media along the sun path
    float surface = 1.0f;  // transmittance of the leaves crossed
    bool met_surface = false;
};

struct LeafOptics {
    float rho = 0.0f;
    float tau = 0.0f;
    float absorb = 1.0f;
};

template <typename T>
struct LeafRrtWalk {
    const T& tracer;
    const LeafRrtView& v;

    // The sun of band b takes part: given, positive and with a usable direction.
    QARO_HD bool has_sun(int b) const {
        return v.sun_usable && v.sun_irradiance != nullptr && v.sun_irradiance[b] > 0.0f;
    }

    QARO_HD bool valid_medium(int32_t m) const { return m >= 0 && m < v.scene.media_count; }
    QARO_HD bool valid_instance(int32_t i) const { return i >= 0 && i < v.instance_count; }

    // The list's entries that name a medium of the scene, in list order; the
    // others never take part in extinction or in the choice of a leaf.
    struct ValidMedia {
        int32_t ids[kMaxActiveTurbidMedia];
        int slots[kMaxActiveTurbidMedia];
        int count = 0;
    };

    QARO_HD ValidMedia valid_media(const ActiveMediaList& list) const {
        ValidMedia m;
        for (int e = 0; e < list.count; ++e)
            if (valid_medium(list.medium_ids[e])) m.ids[m.count] = list.medium_ids[e], m.slots[m.count++] = e;
        return m;
    }

    // Free path of a ray through the list's media from the distance number u,
    // and with the selection number the slot of the medium whose leaf was met.
    QARO_HD TurbidFreePathSample free_path(const ValidMedia& m, const float3& d, float u, float selection) const {
        const float direction[3] = {d.x, d.y, d.z};
        return sample_turbid_free_path(v.scene.media, v.scene.media_count, m.ids, m.count, direction, u, selection);
    }

    // Whether `hit` on a boundary of medium m is met from inside the volume.
    QARO_HD bool leaves_volume(int32_t m, const backend::RayHit& hit) const {
        return valid_medium(m) && v.scene.media[m].orientation == (hit.is_back_face ? 1 : -1);
    }

    // Goes past the boundary of medium m that `hit` met; false when the list overflows.
    QARO_HD bool cross_boundary(ActiveMediaList& list, int32_t m, const backend::RayHit& hit) const {
        return cross_medium(list, m, hit.instance_id, leaves_volume(m, hit));
    }

    // The volumes of `list` a walk is still inside once it has wrapped through a
    // tile wall, `ray` starting on the opposite wall: each goes on where its
    // volume encloses the new start (the first of its faces met is an exit) or
    // has a face on that wall (a slab filling the tile, met again there); a
    // crown that only touches the wall it was left through is not there. An
    // entry naming no scene instance or medium is bounded by no surface and stays.
    QARO_HD ActiveMediaList media_past_wall(StraightRay ray, const ActiveMediaList& list) const {
        bool decided[kMaxActiveTurbidMedia] = {}, goes_on[kMaxActiveTurbidMedia] = {};
        int open = 0;
        for (int e = 0; e < list.count; ++e) {
            decided[e] = goes_on[e] = !valid_instance(list.instance_ids[e]) || !valid_medium(list.medium_ids[e]);
            if (!decided[e]) ++open;
        }
        const float start = ray.start_t;
        for (int step = 0; step < kMaxLeafSunSteps && open > 0; ++step) {
            const backend::RayHit hit = tracer.trace(ray, kUnlimitedDistance);
            if (!hit.hit) break;
            const int32_t m = material_medium(v.scene, hit.material_id);
            for (int e = 0; e < list.count; ++e) {
                if (decided[e] || list.medium_ids[e] != m || list.instance_ids[e] != hit.instance_id) continue;
                decided[e] = true;
                goes_on[e] = leaves_volume(m, hit) || boundary_at_wall(tracer, hit.t, start);
                --open;
            }
            meet(ray, hit);
        }
        ActiveMediaList out;
        for (int e = 0; e < list.count; ++e) {
            if (!goes_on[e]) continue;
            out.medium_ids[out.count] = list.medium_ids[e];
            out.instance_ids[out.count] = list.instance_ids[e];
            ++out.count;
        }
        return out;
    }

    // Optics of a surface material for band b, seen by a ray of direction d.
    // Materials other than opaque diffuse and leaves are black; a spectral block
    // the table does not hold falls back to the scalar values.
    QARO_HD LeafOptics surface_optics(int32_t material, const float3& d, const float3& shading_normal, int b) const {
        LeafOptics o;
        if (material < 0 || material >= v.scene.material_count) return o;
        const MaterialData& mat = v.scene.materials[material];
        const bool leaf = mat.type == MaterialType::leaf;
        if (!leaf && mat.type != MaterialType::diffuse) return o;
        const int64_t blocks = leaf ? 3 : 1, B = v.n_bands;
        const bool spectral = mat.spectral_offset >= 0 && mat.spectral_offset + blocks * B <= v.spectral_count;
        float rho = mat.params[0], tau_raw = leaf ? mat.params[1] : 0.0f;
        if (spectral) {
            const int64_t base = mat.spectral_offset;
            const bool front = !leaf || -dot(d, shading_normal) >= 0.0f;
            rho = v.scene.spectral_params[base + (front ? 0 : B) + b];
            if (leaf) tau_raw = v.scene.spectral_params[base + 2 * B + b];
        }
        o.rho = clamp_unit(rho);
        o.tau = leaf ? std::fmin(std::fmax(tau_raw, 0.0f), 1.0f - o.rho) : 0.0f;
        o.absorb = std::fmax(1.0f - o.rho - o.tau, 0.0f);
        return o;
    }

    QARO_HD float instance_emissivity(int32_t inst) const {
        if (v.instance_emissivity != nullptr && valid_instance(inst)) return clamp_unit(v.instance_emissivity[inst]);
        return kDefaultLeafEmissivity;
    }

    QARO_HD float sky(int b, const float3& d) const {
        if (v.sky_directional_table != nullptr)
            return static_cast<float>(evaluate_tabulated_sky(v.sky_directional_table, 0, &d, b));
        if (v.sky_diffuse_radiance != nullptr) return v.sky_diffuse_radiance[b];
        return static_cast<float>(evaluate_selected_sky(v.scene.spectral_params, v.scene.sky, d, b));
    }

    // The tile wall comes before `hit` (nothing before it, or a medium's face
    // on it), unless the walk, in no volume and meeting nothing, has risen
    // above the scene: no tile past the wall holds anything it can meet.
    QARO_HD bool wall_ahead(const StraightRay& ray, const backend::RayHit& hit, const ActiveMediaList& list,
                            int32_t wraps, TileWrap& wrap) const {
        if (!hit.hit && list.count == 0 && ray_risen_above(ray, v.scene.bounds_max.z, v.scene.window)) return false;
        const bool boundary = hit.hit && material_medium(v.scene, hit.material_id) >= 0;
        return tile_wall_ahead(tracer, ray, hit, boundary, wraps, wrap);
    }

    // Transmittance toward the sun along `ray` through media and leaves.
    QARO_HD SunTransmittance sun_step(StraightRay ray, int b, ActiveMediaList list) const {
        SunTransmittance out;
        ray = ray_into_tile(tracer, ray);
        int32_t wraps = 0;
        // The step budget counts the surfaces met; wraps are bounded by the tile's repetitions.
        for (int step = 0; step < kMaxLeafSunSteps;) {
            const backend::RayHit hit = trace_in_tile(tracer, ray, 1e30f, wraps);
            // The wall, when nothing comes before it or a medium's face lies on it.
            TileWrap wrap;
            const bool at_wall = wall_ahead(ray, hit, list, wraps, wrap);
            if (!hit.hit && !at_wall) return out;
            if (list.count > 0) {
                const float sigma = free_path(valid_media(list), v.sun, 0.0f, 0.0f).sigma_total;
                out.medium *= std::exp(-sigma * length_to(ray, at_wall ? wrap.distance : hit.t));
                if (out.medium < 1e-6f) {
                    out.medium = 0.0f;
                    return out;
                }
            }
            if (at_wall) {  // the volumes that go on across the opposite wall
                ray = wrap.ray;
                if (list.count > 0) list = media_past_wall(ray, list);
                ++wraps;
                continue;
            }
            const int32_t mat = hit.material_id;
            if (mat < 0) {
                out.met_surface = true;
                out.surface = 0.0f;
                return out;
            }
            const int32_t m = material_medium(v.scene, mat);
            if (m >= 0) {
                if (!cross_boundary(list, m, hit)) {
                    out.medium = out.surface = 0.0f;
                    return out;
                }
            } else {
                out.met_surface = true;
                const bool is_leaf = mat < v.scene.material_count && v.scene.materials[mat].type == MaterialType::leaf;
                const float tau = is_leaf ? surface_optics(mat, v.sun, hit.normal, b).tau : 0.0f;
                if (tau <= 0.0f || out.surface * tau < 1e-6f) {
                    out.surface = 0.0f;
                    return out;
                }
                out.surface *= tau;
            }
            meet(ray, hit);
            ++step;
        }
        out.medium = out.surface = 0.0f;
        return out;
    }

    // Sun next-event estimate along `toward_sun` (from the scatterer) for a scatterer facing n_f.
    QARO_HD float sun_next_event(const StraightRay& toward_sun, const float3& n_f, const LeafOptics& o, int b,
                                 const ActiveMediaList& list) const {
        if (!has_sun(b)) return 0.0f;
        const float e = v.sun_irradiance[b];
        const float cs = dot(v.sun, n_f);
        const float weight = cs < 0.0f ? o.tau : o.rho;
        if (!(std::fabs(cs) > 0.0f) || !(weight > 0.0f)) return 0.0f;
        const SunTransmittance t = sun_step(toward_sun, b, list);
        return e * weight * kEnergyInvPi * std::fabs(cs) * t.medium * t.surface;
    }

    QARO_HD LeafOptics leaf_optics(int32_t m, float dn, int b) const {
        LeafOptics o;
        if (v.medium_reflectance == nullptr || v.medium_back_reflectance == nullptr ||
            v.medium_transmittance == nullptr)
            return o;
        const int64_t k = static_cast<int64_t>(m) * v.n_bands + b;
        o.rho = clamp_unit(dn >= 0.0f ? v.medium_reflectance[k] : v.medium_back_reflectance[k]);
        o.tau = std::fmin(std::fmax(v.medium_transmittance[k], 0.0f), 1.0f - o.rho);
        o.absorb = std::fmax(1.0f - o.rho - o.tau, 0.0f);
        return o;
    }

    QARO_HD static void make_grey_emitter(LeafOptics& o, float emissivity) {
        o.rho = 1.0f - emissivity;
        o.tau = 0.0f;
        o.absorb = emissivity;
    }

    // Thermal emission of a surface hit: the instance's radiance when given and
    // positive, else the primitive's own temperature and emissivity.
    QARO_HD float surface_emission(const backend::RayHit& hit, float& emissivity) const {
        const int32_t inst = hit.instance_id;
        if (v.instance_lw_radiance != nullptr && valid_instance(inst) && v.instance_lw_radiance[inst] > 0.0f)
            return v.instance_lw_radiance[inst];
        const int32_t g = hit.global_primitive_id;
        const PrimitiveThermalState& s = v.thermal;
        if (g < 0 || g >= s.temperature_count) return 0.0f;
        if (g < s.emissivity_count) emissivity = s.emissivities[g];
        return physiology::grey_body_emission(emissivity, s.temperatures[g]) * kEnergyInvPi;
    }

    // Radiance along one ray of band b (analog walk, weight 1 per event). In a
    // repeated scene the path wraps at the tile walls, at most `crossings`
    // times, keeping the volumes that go on past the wall (media_past_wall);
    // the free path is drawn again past a wall, which leaves its law unchanged
    // along the ray. Neither a wall nor the face on it of a volume that goes on
    // across it counts as a segment; leaving or entering a volume there does,
    // as a crossing anywhere else.
    QARO_HD float trace(StraightRay ray, int b, RNG& rng, ActiveMediaList list) const {
        const float window = tracer.window();
        ray = ray_into_tile(tracer, ray);
        int32_t wraps = 0;
        bool past_wall = false;  // the last step wrapped
        float L = 0.0f;
        for (int depth = 0; depth < v.max_depth; ++depth) {
            const bool after_wall = past_wall;
            past_wall = false;
            const float3 d = ray.direction;
            const backend::RayHit hit = trace_in_tile(tracer, ray, 1e30f, wraps);
            TileWrap wrap;
            const bool at_wall = wall_ahead(ray, hit, list, wraps, wrap);
            ValidMedia media;
            float u_path = 0.0f, distance = 3.4028235e38f;
            bool collision = false;
            if (list.count > 0) {
                u_path = rng.next_float();
                media = valid_media(list);
                distance = free_path(media, d, u_path, 0.0f).distance;
                collision = distance < length_to(ray, at_wall ? wrap.distance : hit.hit ? hit.t : 1e16f);
            }
            float3 x, n_f;
            LeafOptics o;
            if (collision) {
                x = shared::straight_ray_point(ray, reached(ray) + distance);
                const int slot = media.slots[free_path(media, d, u_path, rng.next_float()).selected_slot];
                const int32_t m = list.medium_ids[slot], inst = list.instance_ids[slot];
                const LeafNormalSample leaf = sample_leaf_normal(v.scene.media[m].leaf_angle_type, d, rng);
                const float dn = -dot(d, leaf.drawn);
                n_f = leaf.facing;
                o = leaf_optics(m, dn, b);
                if (v.thermal_mode) {
                    if (v.instance_lw_radiance != nullptr && valid_instance(inst)) L += v.instance_lw_radiance[inst];
                    make_grey_emitter(o, instance_emissivity(inst));
                }
            } else if (at_wall) {  // no event: the path goes on past the opposite wall
                ray = wrap.ray;
                const int32_t inside = list.count;
                if (inside > 0) list = media_past_wall(ray, list);
                ++wraps;
                if (list.count == inside) --depth;  // leaving a volume there is a crossing
                past_wall = true;
                continue;
            } else if (hit.hit) {
                x = hit.position;
                const int32_t m = material_medium(v.scene, hit.material_id);
                if (m >= 0) {
                    const int32_t inside = list.count;
                    if (!cross_boundary(list, m, hit)) return L;
                    // A face on the wall of a volume that goes on there is no crossing.
                    if (after_wall && boundary_at_wall(tracer, hit.t, ray.start_t) && list.count == inside) --depth;
                    meet(ray, hit);
                    continue;
                }
                n_f = -dot(d, hit.normal) >= 0.0f ? hit.normal : -hit.normal;
                o = surface_optics(hit.material_id, d, hit.normal, b);
                if (v.thermal_mode) {
                    float emissivity = instance_emissivity(hit.instance_id);
                    L += surface_emission(hit, emissivity);
                    make_grey_emitter(o, emissivity);
                }
            } else {
                return L + sky(b, d);
            }
            L += sun_next_event(collision ? ray_from_point(x, v.sun) : ray_leaving(hit, v.sun, window), n_f, o, b,
                                list);
            const float u = rng.next_float();
            if (u < o.absorb) return L;
            const float3 next = sample_cosine_about_normal(u < o.absorb + o.rho ? n_f : -n_f, rng);
            ray = collision ? ray_from_point(x, next) : ray_leaving(hit, next, window);
        }
        return L;
    }

    // The media of sample i: its active list when it has one, else its own medium.
    QARO_HD ActiveMediaList initial_media(int32_t i) const {
        ActiveMediaList list;
        const bool active_lists = v.active_medium_offsets != nullptr && v.active_medium_ids != nullptr &&
                                  v.active_instance_ids != nullptr;
        if (active_lists && v.active_medium_offsets[i + 1] > v.active_medium_offsets[i]) {
            for (int32_t e = v.active_medium_offsets[i];
                 e < v.active_medium_offsets[i + 1] && list.count < kMaxActiveTurbidMedia; ++e) {
                list.medium_ids[list.count] = v.active_medium_ids[e];
                list.instance_ids[list.count] = v.active_instance_ids[e];
                ++list.count;
            }
        } else if (v.medium_ids[i] >= 0) {
            list.medium_ids[0] = v.medium_ids[i];
            list.instance_ids[0] = v.instance_ids != nullptr ? v.instance_ids[i] : -1;
            list.count = 1;
        }
        return list;
    }

    QARO_HD LeafStart start(int32_t i) const {
        LeafStart s;
        s.position = {v.positions[3 * i], v.positions[3 * i + 1], v.positions[3 * i + 2]};
        const float3 raw{v.normals[3 * i], v.normals[3 * i + 1], v.normals[3 * i + 2]};
        const float len = length(raw);
        s.normal = {raw.x / len, raw.y / len, raw.z / len};
        s.media = initial_media(i);
        return s;
    }

    // Ray j of band b of sample i, one to each side of the leaf; the first ray
    // also takes the direct sun. sink.add(result, value) and
    // sink.set_sunlit(value) receive its terms. Streams follow the sample, not
    // the worker that traces it, so a seed gives the same result on every run
    // and the coupling loops that repeat a transport see changes of temperature
    // rather than of streams.
    template <typename Sink>
    QARO_HD void ray_pair(int32_t i, const LeafStart& s, int32_t b, int32_t j, Sink& sink) const {
        const uint64_t initseq = 7919ull * static_cast<uint64_t>(i) + 17ull;
        const float weight = kEnergyPi / static_cast<float>(v.rays_per_sample);
        const uint64_t base = 1000003ull * static_cast<uint64_t>(i) + 9176ull * static_cast<uint64_t>(b);
        RNG rng((base + static_cast<uint64_t>(j)) ^ v.seed, initseq);
        const float3 d = sample_cosine_about_normal(s.normal, rng);
        sink.add(kLeafTop, trace(ray_from_point(s.position, d), b, rng, s.media) * weight);
        const float3 d_back = sample_cosine_about_normal(-s.normal, rng);
        sink.add(kLeafBottom, trace(ray_from_point(s.position, d_back), b, rng, s.media) * weight);
        if (j != 0 || !has_sun(b)) return;
        const SunTransmittance t = sun_step(ray_from_point(s.position, v.sun), b, s.media);
        const float c = dot(v.sun, s.normal);
        const float irradiance = std::fabs(c) * v.sun_irradiance[b] * t.surface;
        sink.add(c < 0.0f ? kLeafBottom : kLeafTop, irradiance * t.medium);
        if (!t.met_surface) sink.add(c < 0.0f ? kLeafDirectBottom : kLeafDirectTop, irradiance);
        if (b == 0) sink.set_sunlit(t.met_surface ? 0.0f : t.medium);
    }
};

}  // namespace qaro::walks
