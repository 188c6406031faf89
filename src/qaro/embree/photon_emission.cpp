#include "embree/photon_emission.hpp"

#include <cmath>

#include "core/photon_source.hpp"
#include "core/sky.hpp"

namespace qaro::embree {
namespace {

constexpr double kPi = 3.141592653589793;

bool scene_has_sky(const EmbreeSceneManager& scene) {
    return scene.sky_offset >= 0 || scene.directional_sky_offset >= 0 || scene.hw_sky_offset >= 0;
}

PhotonSourceGeometry source_geometry(const EmbreeSceneManager& scene, bool periodic, float area_width,
                                     float area_height) {
    PhotonSourceGeometry g;
    g.periodic = periodic;
    g.area_width = area_width;
    g.area_height = area_height;
    g.plane_height = scene.measurement_plane;
    g.xmin = scene.min_x, g.xmax = scene.max_x;
    g.ymin = scene.min_y, g.ymax = scene.max_y;
    g.zmin = scene.min_height_, g.zmax = scene.max_height_;
    return g;
}

bool emit_sun_photon(const EmbreeSceneManager& scene, const PhotonSourceGeometry& g, int32_t n_bands, RNG& rng,
                     Photon& photon, double photon_energy, float prob_sun) {
    photon.from_sun = true;
    const float3 e = scene.emitter.direction;
    if (e.z <= 0.0f || prob_sun <= 0.0f) return false;
    photon.direction = -e;
    const double factor = sun_photon_start(g, e, rng, photon.origin);
    const float* S = scene.spectral_params.data() + scene.emitter.spectral_offset;
    for (int32_t b = 0; b < n_bands; ++b) photon.weights[b] = static_cast<double>(S[b]) * factor;
    photon.energy = photon_energy / prob_sun;
    return true;
}

bool emit_sky_photon(const EmbreeSceneManager& scene, const PhotonSourceGeometry& g, int32_t n_bands, RNG& rng,
                     Photon& photon, double photon_energy, float prob_sun) {
    photon.from_sun = false;
    if (prob_sun >= 1.0f) return false;
    const double factor = sky_photon_start(g, rng, photon.origin, photon.direction);
    const float3 s = -photon.direction;
    const SkySelection sky = scene.sky_selection();
    const float* S = scene.spectral_params.data();
    for (int32_t b = 0; b < n_bands; ++b) photon.weights[b] = evaluate_selected_sky(S, sky, s, b) * kPi * factor;
    photon.energy = photon_energy / (1.0 - prob_sun);
    return true;
}

}  // namespace

void reset_photon(Photon& photon) {
    photon.weights.clear();
    photon.start_weight = 1.0;
    photon.origin = {0.0f, 0.0f, 0.0f};
    photon.direction = {0.0f, 0.0f, -1.0f};
    photon.energy = 0.0;
    photon.from_sun = true;
    photon.periodic = false;
    photon.repetitions = 0;
}

bool emit_photon(const EmbreeSceneManager& scene, int64_t photon_index, int32_t n_bands, RNG& rng, Photon& photon,
                 float area_width, float area_height, double photon_energy, float prob_sun) {
    if (std::fabs(scene.emitter.direction.z) < 0.01f || n_bands <= 0) return false;
    rng = photon_rng(photon_index);
    photon.weights.assign(static_cast<size_t>(n_bands), 0.0);
    photon.repetitions = scene.repetitions;
    photon.periodic = scene.repetitions > 0 && scene.scene_x_size > 0.0f && scene.scene_y_size > 0.0f;
    const bool sun = !scene_has_sky(scene) || rng.next_float() < prob_sun;
    const PhotonSourceGeometry g = source_geometry(scene, photon.periodic, area_width, area_height);
    const bool emitted = sun ? emit_sun_photon(scene, g, n_bands, rng, photon, photon_energy, prob_sun)
                             : emit_sky_photon(scene, g, n_bands, rng, photon, photon_energy, prob_sun);
    if (!emitted) return false;
    double largest = 0.0;
    for (double w : photon.weights) largest = std::fmax(largest, w);
    photon.start_weight = largest > 0.0 ? largest : 1.0;
    photon.ray = ray_from_point(photon.origin, photon.direction);
    return true;
}

}  // namespace qaro::embree
