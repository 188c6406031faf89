/*
 * Adapts the CPU scene to the shared photon walk. Emission builds a new view of the scene on each
 * call and hands it on with the caller's generator and photon, so the photon's state stays with
 * the caller.
 */
#include "embree/photon_emission.hpp"

#include "embree/embree_tracer.hpp"

namespace qaro::embree {

walks::PhotonView photon_view(const EmbreeSceneManager& scene) {
    walks::PhotonView v;
    v.scene = scene_view(scene);
    v.measurement_plane = scene.measurement_plane;
    v.instance_count = static_cast<int32_t>(scene.instances.size());
    return v;
}

bool emit_photon(const EmbreeSceneManager& scene, int64_t photon_index, int32_t n_bands, RNG& rng, Photon& photon,
                 float area_width, float area_height, double photon_energy, float prob_sun) {
    return walks::emit_photon(photon_view(scene), photon_index, n_bands, rng, photon, area_width, area_height,
                              photon_energy, prob_sun);
}

}  // namespace qaro::embree
