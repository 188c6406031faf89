/*
 * Carries a photon through one scattering event or across a tile wall on the CPU scene. For a
 * surface the walk builds the local frame first and then scatters; for a medium it first draws a
 * leaf, whose strike record brings its own frame. Both scattering steps sample one direction for
 * the whole photon, reweight each band, test whether the photon lives on, and only then set the
 * new ray and count the event. A false return ends the photon.
 */
#include "embree/photon_scattering.hpp"

#include <cmath>

#include "core/shared/periodic_tile.h"
#include "core/leaf_normal.hpp"
#include "core/photon_tally.hpp"
#include "core/bsdf.hpp"
#include "core/walks/media_walk.hpp"
#include "embree/embree_tracer.hpp"

namespace qaro::embree {
namespace {

constexpr double kWeightFloor = 1e-8;
constexpr float kPdfFloor = 1e-8f;

float3 world_direction(const Frame& f, const float3& local) {
    const float3 w = frame_to_world(f, local.x, local.y, local.z);
    return normalize_float3(w.x, w.y, w.z);
}

// Both tests are relative to the photon's starting weight, so they do not
// depend on the units of the source spectra.
bool continue_after_weights(Photon& photon, RNG& rng, int32_t depth, int32_t rr_depth) {
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    // The floor scales with the start: a photon born with weight 2 ends once no band is above
    // 2e-8. This test comes before the roulette, so a photon that fails it draws no random number.
    if (!any_weight_above(photon.weights.data(), B, kWeightFloor * photon.start_weight)) return false;
    // The depth is the count before this event, so with rr_depth 3 the roulette first runs at the
    // fourth event.
    if (depth >= rr_depth && !photon_roulette(photon.weights.data(), B, photon.start_weight, rng)) return false;
    return true;
}

}  // namespace

bool wrap_escaping_photon(const EmbreeSceneManager& scene, Photon& photon, int32_t& wraps) {
    // The count belongs to the whole path, not to one flight: with 2 repetitions, a photon whose
    // count is already 2 is refused and the walk lets it escape.
    if (!photon.periodic || wraps >= photon.repetitions) return false;
    const auto [t, axis] = walks::ray_tile_exit(EmbreeTracer(scene).tile(), photon.ray);
    // A negative axis means no wall to leave through, so the ray and the count stay as they are.
    if (axis < 0) return false;
    photon.ray = walks::wrapped_ray(EmbreeTracer(scene), photon.ray, t, axis);
    ++wraps;
    return true;
}

void draw_scatter_sample(RNG& rng, float u[3]) {
    const float r1 = rng.next_float();
    const float r2 = rng.next_float();
    const float r3 = rng.next_float();
    // The first number drawn goes to u[2] and the last to u[0]. Reordering the draws or the slots
    // changes the result of every photon, though not the statistics.
    u[0] = r3, u[1] = r2, u[2] = r1;
}

ScatterFrame scatter_frame(const float3& normal, const float3& direction) {
    ScatterFrame s;
    s.frame = make_frame(normal);
    // Negated because wo points back to where the photon came from, while its direction points
    // along the flight.
    s.wo = world_to_frame(s.frame, -direction.x, -direction.y, -direction.z);
    return s;
}

bool medium_leaf(const EmbreeSceneManager& scene, int32_t medium_id, const float3& direction, RNG& rng,
                 LeafStrike& leaf) {
    // Both indices are checked before the leaf normal is drawn, so a refused strike uses no random
    // numbers and leaves the record untouched.
    if (medium_id < 0 || static_cast<size_t>(medium_id) >= scene.optical_media.size()) return false;
    const OpticalTurbidMediumData& m = scene.optical_media[medium_id];
    if (m.material_id < 0 || static_cast<size_t>(m.material_id) >= scene.materials.size()) return false;
    const LeafNormalSample n = sample_leaf_normal(m.leaf_angle_type, direction, rng);
    leaf.material = &scene.materials[m.material_id];
    leaf.medium_id = medium_id;
    leaf.back_side = n.back_side;
    leaf.local = scatter_frame(n.facing, direction);
    return true;
}

bool scatter_off_surface(const EmbreeSceneManager& scene, const HitRecord& hit, const ScatterFrame& local,
                         Photon& photon, RNG& rng, int32_t& depth, int32_t rr_depth, float window) {
    const MaterialData& material = scene.materials[hit.material_id];
    float u[3];
    draw_scatter_sample(rng, u);
    float3 wi;
    float pdf = 0.0f;
    sample_bsdf(material, u, wi, pdf);
    // Ends the photon before the division by pdf below, which would blow up the weights for a tiny
    // or zero density.
    if (pdf < kPdfFloor) return false;
    const float* S = scene.spectral_params.data();
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    for (int32_t b = 0; b < B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(material.type), material.spectral_offset, b, &local.wo, &wi, S, B,
                                      hit.is_back_face, false);
        // Weight times f times cosine over pdf: a weight of 1 with f 0.25, |wi.z| 0.8 and pdf 0.4
        // becomes 0.5. The pdf is shared by the bands, so only f makes their weights drift apart.
        photon.weights[b] = photon.weights[b] * static_cast<double>(f) * static_cast<double>(std::fabs(wi.z)) /
                            static_cast<double>(pdf);
    }
    if (!continue_after_weights(photon, rng, depth, rr_depth)) return false;
    photon.direction = world_direction(local.frame, wi);
    photon.ray = ray_leaving(hit, photon.direction, window);
    ++depth;
    return true;
}

bool scatter_off_leaf(const EmbreeSceneManager& scene, const LeafStrike& leaf, const float3& event_position,
                      Photon& photon, RNG& rng, int32_t& depth, int32_t rr_depth) {
    const MaterialData& material = *leaf.material;
    const float* S = scene.spectral_params.data();
    const int32_t B = static_cast<int32_t>(photon.weights.size());
    float u[3];
    draw_scatter_sample(rng, u);
    float3 wi;
    float pdf = 0.0f;
    // The density comes from the mean over the bands, so one direction serves them all and each
    // band is then corrected by its own f.
    sample_bsdf_band_mean(material, S, B, leaf.back_side, u, wi, pdf);
    // A direction lying in the leaf plane has cosine 0 and would zero every band, so the photon
    // ends here.
    if (pdf < kPdfFloor || wi.z == 0.0f) return false;
    for (int32_t b = 0; b < B; ++b) {
        const float f = evaluate_bsdf(static_cast<int>(material.type), material.spectral_offset, b, &leaf.local.wo,
                                      &wi, S, B, leaf.back_side, false);
        photon.weights[b] *= static_cast<double>(f * std::fabs(wi.z) / pdf);
    }
    if (!continue_after_weights(photon, rng, depth, rr_depth)) return false;
    photon.direction = world_direction(leaf.local.frame, wi);
    // The new flight starts at the event point inside the medium; there is no hit surface to step
    // off, unlike in the surface case.
    photon.ray = ray_from_point(event_position, photon.direction);
    ++depth;
    return true;
}

}  // namespace qaro::embree
